# Makes a directory link on the host, where the Windows build under Wine cannot make one itself,
# and runs the link refusal test of the install targets through it.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/real)
file(CREATE_LINK ${WORK}/real ${WORK}/link SYMBOLIC)
set(link ${WORK}/link)
if(EMULATOR)
  set(link "Z:${link}")
endif()
set(ENV{KIVO_TEST_LINK} "${link}")
execute_process(COMMAND ${EMULATOR} ${TEST} --gtest_filter=TargetsTest.ValidateTarget_RefusesAHostLink
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\\[  PASSED  \\] 1 test")
  message(FATAL_ERROR "the link refusal through a host link failed (exit ${rc}):\n${out}\n${err}")
endif()
