# Makes a folder feed that offers a release 1.1.0, signed with one of two key pairs, with the kivo
# tool, and runs kivo_hpp_test on it.
#
#   cmake -DPROGRAM=... -DKIVO=... -DWORK=... [-DEMULATOR=wine] -P hpp_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "${shown}\nexited ${rc}:\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(release ${WORK}/release)
file(MAKE_DIRECTORY ${release}/_internal/assets ${WORK}/local)
file(WRITE ${release}/栗栗助手.exe "program")
file(WRITE ${release}/_internal/kivo-updater.exe "updater")
file(WRITE ${release}/_internal/cloud-probe-profile.json "{}")
file(WRITE ${release}/_internal/assets/release-public.hex "00")
# Random, so that the archive stays larger than the three pieces the download reports progress for.
string(RANDOM LENGTH 6000000 filler)
file(WRITE ${release}/_internal/data.bin "${filler}")
run(${EMULATOR} ${KIVO} keygen ${WORK}/signing.key ${WORK}/signing.pub)
run(${EMULATOR} ${KIVO} keygen ${WORK}/other.key ${WORK}/other.pub)
set(archive ${WORK}/KivoAssistant-1.1.0-pc-beta.zip)
execute_process(COMMAND ${EMULATOR} ${KIVO} pack-release ${release} 1.1.0 ${archive}
                OUTPUT_FILE ${WORK}/descriptor.json RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kivo pack-release exited ${rc}")
endif()
run(${EMULATOR} ${KIVO} publish ${WORK}/feed ${archive} ${WORK}/descriptor.json --sign ${WORK}/signing.key)
run(${CMAKE_COMMAND} -E env LOCALAPPDATA=${WORK}/local ${EMULATOR} ${PROGRAM} ${WORK}/feed ${WORK}/signing.pub
    ${WORK}/other.pub ${WORK}/cache)
file(REMOVE_RECURSE ${WORK})
