# Fails when one of FILES (a ;-list of programs and libraries) contains the name of a test hook:
# a packaged build must not react to any KIVO_TEST_ variable, whether the name is stored as
# 8-bit text or as UTF-16.
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no such file to check: ${file}")
  endif()
  file(STRINGS "${file}" narrow REGEX "KIVO_TEST_")
  file(STRINGS "${file}" wide ENCODING UTF-16LE REGEX "KIVO_TEST_")
  if(narrow OR wide)
    message(FATAL_ERROR "${file} holds test hooks: ${narrow} ${wide}")
  endif()
  message(STATUS "no test hook in ${file}")
endforeach()
