# SPDX-License-Identifier: MIT
# For the scripts cpack runs on the Debian packages (cmake/DebianPackageLayout.cmake,
# cmake/DebianControlArea.cmake): run(COMMAND ARGS...) runs a command and ends
# cpack with the command line and its status when it fails, so that no package
# is built from a half-done step.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: failed (${status})")
  endif()
endfunction()
