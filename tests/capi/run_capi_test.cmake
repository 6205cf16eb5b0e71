# Runs the C interface test program in a fresh work directory, with the per-user data folder
# inside it.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/runs ${WORK}/local)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LOCALAPPDATA=${WORK}/local ${EMULATOR} ${PROGRAM} ${WORK}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kivo_capi_test exited ${rc}:\n${out}\n${err}")
endif()
message(STATUS "${out}")
