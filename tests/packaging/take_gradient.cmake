# SPDX-License-Identifier: MIT
# How the consumer projects of the packaging tests take gradient in, as
# GRADIENT_CONSUMER_VIA says (a project sets its own default before including
# this file):
#   package       find_package against an install (CMAKE_PREFIX_PATH), asking
#                 for GRADIENT_COMPONENTS,
#   subdirectory  add_subdirectory(GRADIENT_SOURCE_DIR),
#   fetch         FetchContent from the git checkout GRADIENT_SOURCE_DIR at
#                 GRADIENT_GIT_TAG, cloned locally without a network.
set(GRADIENT_CONSUMER_VIA package CACHE STRING "package, subdirectory or fetch")
set(GRADIENT_SOURCE_DIR "" CACHE PATH "The gradient checkout (subdirectory, fetch)")
set(GRADIENT_GIT_TAG HEAD CACHE STRING "The commit to fetch (fetch)")
set(GRADIENT_COMPONENTS grid2 bmp_writer timing CACHE STRING "The components to ask for (package)")

if(GRADIENT_CONSUMER_VIA STREQUAL "package")
  find_package(gradient 3.0 REQUIRED CONFIG COMPONENTS ${GRADIENT_COMPONENTS})
elseif(GRADIENT_CONSUMER_VIA STREQUAL "subdirectory")
  add_subdirectory(${GRADIENT_SOURCE_DIR} gradient)
elseif(GRADIENT_CONSUMER_VIA STREQUAL "fetch")
  include(FetchContent)
  FetchContent_Declare(gradient GIT_REPOSITORY ${GRADIENT_SOURCE_DIR} GIT_TAG ${GRADIENT_GIT_TAG})
  FetchContent_MakeAvailable(gradient)
else()
  message(FATAL_ERROR "GRADIENT_CONSUMER_VIA must be package, subdirectory or fetch")
endif()
