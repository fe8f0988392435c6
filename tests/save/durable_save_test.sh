#!/bin/sh
# SPDX-License-Identifier: MIT
# The save on real loop disks, ext4 and (where mkfs.xfs is installed) xfs:
#
# A thin-provisioned disk: the loop device's backing file lives on a small
# tmpfs that is then filled up. The file system thinks it has room, so every
# write succeeds and only the write-back fails. The save must see that
# failure: status 1, "No space left on device", and after a remount the old
# picture, whole, with nothing beside it. Once there is room again a save
# must reach the disk: after a remount the new picture is there.
#
# A crash right after a successful save: the file system is shut down
# without writing its log (the shutdown ioctl of xfs_io, which ext4 answers
# too), as a power failure would leave it, on ext4 mounted noauto_da_alloc
# and on xfs, which write a renamed file's data late. After a remount the new
# picture is there, whole.
#
# Needs root, unshare and loop devices; exits 77 (skipped), saying why,
# where it cannot mount. Everything is mounted in a mount namespace of its
# own, so nothing outlives the test.
#
# Usage: durable_save_test.sh GRADIENT_BINARY PICTURE_MD5_FILE
set -u
case $1 in /*) binary=$1 ;; *) binary=$PWD/$1 ;; esac
skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to mount file systems"
command -v unshare >/dev/null || skip "unshare is not installed"
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is not installed"
if [ "${DURABLE_SAVE_NAMESPACE:-}" != 1 ]; then
  DURABLE_SAVE_NAMESPACE=1 exec unshare -m --propagation private sh "$0" "$@"
  skip "cannot make a mount namespace"
fi

kOldPicture="the old picture, which a failed save must leave as it is"
kPictureMd5=$(cut -d" " -f1 "$2") || exit 1
# The program's output goes beside the tmpfs, which is full during the save.
logs=$(mktemp -d) || skip "cannot make a directory"
trap 'rm -rf "$logs"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# remount FSTYPE: the disk in $work unmounted and mounted again, as the
# next boot finds it.
remount() {
  umount "$work/mnt"
  mount -o loop "$work/disk.img" "$work/mnt" || fail "$1: cannot mount it again"
}

# expect_new_picture LABEL PASSED AFTER: gradient.bmp on the disk is the
# program's picture, whole.
expect_new_picture() {
  sum=$(md5sum <"$work/mnt/gradient.bmp" | cut -d' ' -f1)
  [ "$sum" = "$kPictureMd5" ] && echo "$1: $2" || fail "$1: after $3 the md5 is $sum"
}

# remove_disk: the disk and the tmpfs that holds it unmounted, $work removed.
remove_disk() {
  umount "$work/mnt"
  umount "$work"
  rmdir "$work"
}

# thin FSTYPE TMPFS_SIZE IMAGE_SIZE MKFS...: one file system's run.
thin() {
  fstype=$1 tmpfs_size=$2 image_size=$3
  shift 3
  work=$(mktemp -d) || skip "cannot make a directory"
  mount -t tmpfs -o size="$tmpfs_size" tmpfs "$work" || skip "cannot mount a tmpfs"
  truncate -s "$image_size" "$work/disk.img"
  "$@" "$work/disk.img" >/dev/null || { fail "$fstype: $* failed"; umount "$work"; return; }
  mkdir "$work/mnt"
  if ! mount -o loop "$work/disk.img" "$work/mnt"; then
    umount "$work"
    skip "cannot mount $fstype on a loop device"
  fi
  printf '%s\n' "$kOldPicture" >"$work/mnt/gradient.bmp"
  sync
  # The tmpfs full: what the file system still has is space nothing backs.
  dd if=/dev/zero of="$work/fill" bs=64k 2>/dev/null
  (cd "$work/mnt" && "$binary" -g >"$logs/out" 2>"$logs/err")
  status=$?
  [ "$status" = 1 ] || fail "$fstype: status $status, not 1"
  [ -s "$logs/out" ] && fail "$fstype: the report was printed: $(cat "$logs/out")"
  expected="Failed to save gradient image
gradient: cannot write 'gradient.bmp': No space left on device"
  [ "$(cat "$logs/err")" = "$expected" ] || fail "$fstype: standard error was: $(cat "$logs/err")"
  umount "$work/mnt"
  rm "$work/fill"
  mount -o loop "$work/disk.img" "$work/mnt" || fail "$fstype: cannot mount it again"
  [ "$(cat "$work/mnt/gradient.bmp")" = "$kOldPicture" ] ||
    fail "$fstype: after the remount gradient.bmp is not the old picture"
  left=$(ls -A "$work/mnt" | grep -v -x -e gradient.bmp -e lost+found)
  [ -z "$left" ] && echo "$fstype: the failed save kept the old picture and left nothing" ||
    fail "$fstype: left $left"
  # With room again, a successful save is on the disk once the program ends.
  (cd "$work/mnt" && "$binary" -g >/dev/null 2>"$logs/err") || fail "$fstype: $(cat "$logs/err")"
  remount "$fstype"
  expect_new_picture "$fstype" "a successful save survived the remount" \
    "a successful save and a remount"
  remove_disk
}

# crash FSTYPE MOUNT_OPTIONS IMAGE_SIZE MKFS...: a save, then a crash.
crash() {
  fstype=$1 options=$2 image_size=$3
  shift 3
  work=$(mktemp -d) || skip "cannot make a directory"
  mount -t tmpfs -o size=400m tmpfs "$work" || skip "cannot mount a tmpfs"
  truncate -s "$image_size" "$work/disk.img"
  "$@" "$work/disk.img" >/dev/null || { fail "$fstype: $* failed"; umount "$work"; return; }
  mkdir "$work/mnt"
  mount -o loop,"$options" "$work/disk.img" "$work/mnt" || skip "cannot mount $fstype -o $options"
  printf '%s\n' "$kOldPicture" >"$work/mnt/gradient.bmp"
  sync
  (cd "$work/mnt" && "$binary" -g >/dev/null 2>"$logs/err")
  status=$?
  [ "$status" = 0 ] || fail "$fstype: status $status: $(cat "$logs/err")"
  xfs_io -x -c shutdown "$work/mnt" || fail "$fstype: xfs_io cannot shut it down"
  remount "$fstype"
  expect_new_picture "$fstype -o $options" "a crash after the save kept the picture" \
    "a crash right after the save"
  remove_disk
}

# Small, sparse images: mkfs.ext4 writes about 5 MB of a 64 MB image; mkfs.xfs
# zeroes a log of about 64 MB in its smallest (300 MB) file system.
thin ext4 16m 64M mkfs.ext4 -q -F
if command -v mkfs.xfs >/dev/null; then
  thin xfs 200m 320M mkfs.xfs -q -f
else
  echo "xfs not tried: mkfs.xfs is not installed (xfsprogs)"
fi
if command -v xfs_io >/dev/null; then
  crash ext4 noauto_da_alloc 64M mkfs.ext4 -q -F
  if command -v mkfs.xfs >/dev/null; then
    crash xfs defaults 320M mkfs.xfs -q -f
  fi
else
  echo "crashes not tried: xfs_io is not installed (xfsprogs)"
fi
[ "$failures" = 0 ]
