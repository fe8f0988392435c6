# SPDX-License-Identifier: MIT
# Warnings for the project's own targets. Kept on an INTERFACE target that is
# never installed, so consumers of the libraries do not inherit our flags.
add_library(gradient_warnings INTERFACE)
target_compile_options(gradient_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
  $<$<BOOL:${GRADIENT_WERROR}>:-Werror>)
