#!/bin/sh
# SPDX-License-Identifier: MIT
# The layout table of docs/development.md against the tree: every path its
# first column names exists, and it names every folder of src/ and tests/
# and every public header, so that the table cannot drift from the files.
#
# Usage: docs_layout_test.sh SOURCE_DIR
cd "$1" || exit 1
named=$(sed -n '/^## Layout/,/^## /p' docs/development.md | awk -F'|' 'NF > 3 { print $2 }' |
  grep -o '`[^`]*`' | tr -d '`')
status=0
for path in $named; do
  [ -e "$path" ] || { echo "docs/development.md names $path, which does not exist"; status=1; }
done
for path in src/*/ tests/*/ include/gradient/*.h; do
  printf '%s\n' "$named" | grep -qxF "$path" ||
    { echo "docs/development.md's layout table does not name $path"; status=1; }
done
[ "$status" = 0 ] && echo "docs/development.md's layout table names every folder and header"
exit "$status"
