# The README's timing example must be examples/quick_start.cpp as it stands,
# and the output it shows must be what the program prints, byte for byte.
#   cmake -DREADME=... -DSOURCE=... -DPROGRAM=... -P readme_quick_start.cmake

# The text of the first ```FENCE block after the line "## The timing library".
function(readme_block fence out)
  file(READ "${README}" text)
  string(FIND "${text}" "\n## The timing library\n" section)
  if(section EQUAL -1)
    message(FATAL_ERROR "README.md has no section \"## The timing library\"")
  endif()
  string(SUBSTRING "${text}" ${section} -1 text)
  string(FIND "${text}" "\n```${fence}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md's timing section has no ```${fence} block")
  endif()
  string(LENGTH "\n```${fence}\n" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "```\n" end)
  string(SUBSTRING "${text}" 0 ${end} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

readme_block(cpp shown_source)
file(READ "${SOURCE}" source)
# The file's opening comment is for readers of the file, not of the README.
string(FIND "${source}" "#include" first_include)
string(SUBSTRING "${source}" ${first_include} -1 source)
if(NOT shown_source STREQUAL source)
  message(FATAL_ERROR "README.md shows another program than ${SOURCE}:\n${shown_source}")
endif()

readme_block(text shown_output)
execute_process(COMMAND "${PROGRAM}" OUTPUT_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
if(NOT shown_output STREQUAL output)
  message(FATAL_ERROR "README.md shows other output than the program prints:\n${output}")
endif()
