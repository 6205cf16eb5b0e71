# What an integrator does with the SDK archive, with nothing of this repository but the archive:
# pack it, unpack it into an empty folder, build the examples it carries with find_package (and, on
# Linux, the C example with pkg-config alone), and run each as the updater runs a main application:
# a probe run must answer, a start must acknowledge to the work directory it was given, and a
# refused update must come back as the library's error. On Linux the Python example runs too. Each
# example, installed at 1.0.0, updates itself to 1.1.0 from a feed signed and published with the
# SDK's own kivo tool and served on 127.0.0.1 by HTTP_SERVER (under Wine the Windows programs do).
#
#   cmake -DBUILD_DIR=... -DWORK=... -DCPACK=cpack [-DEMULATOR=wine -DTOOLCHAIN=...]
#         [-DPYTHON=...] [-DGENERATOR=Ninja] [-DHTTP_SERVER=...] -P sdk_test.cmake
cmake_minimum_required(VERSION 3.22)

function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "EXPECT;OUTPUT;ERROR" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT DEFINED arg_EXPECT)
    set(arg_EXPECT 0)
  endif()
  if(NOT rc STREQUAL arg_EXPECT)
    list(JOIN arg_COMMAND " " shown)
    message(FATAL_ERROR "${shown}\nexited ${rc}, expected ${arg_EXPECT}:\n${out}\n${err}")
  endif()
  if(arg_OUTPUT)
    set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
  if(arg_ERROR)
    set(${arg_ERROR} "${err}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_json file member expected)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} was not written")
  endif()
  file(READ ${file} text)
  string(JSON value ERROR_VARIABLE problem GET "${text}" ${member})
  if(problem OR NOT value STREQUAL expected)
    message(FATAL_ERROR "${file}: ${member} is \"${value}\", expected \"${expected}\" (${problem}):\n${text}")
  endif()
endfunction()

# Polls a transaction's status record `file` (at most `seconds`) for the updater's last record: a
# failure, or "installed" with what the clean-up of the download cache did, after which the updater
# only exits. `out` receives its state, or "" when the time ran out.
function(wait_for_outcome out file seconds)
  string(TIMESTAMP start "%s")
  while(TRUE)
    set(state "")
    if(EXISTS ${file})
      file(READ ${file} text)
      string(JSON state ERROR_VARIABLE problem GET "${text}" state)
      string(JSON cleaned ERROR_VARIABLE not_cleaned GET "${text}" cache_cleanup)
      if(state MATCHES "^(failed|restored|recovery_required)$" OR (state STREQUAL "installed" AND NOT not_cleaned))
        break()
      endif()
    endif()
    string(TIMESTAMP now "%s")
    math(EXPR waited "${now} - ${start}")
    if(waited GREATER seconds)
      set(state "")
      break()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.2)
  endwhile()
  set(${out} "${state}" PARENT_SCOPE)
endfunction()

# The feed updates, run with the HTTP server's standard input as this step's standard output, so
# that the server ends with the step, whichever way the step ends.
if(STEP STREQUAL "feed")
  foreach(attempt RANGE 300)
    if(EXISTS ${WORK}/server.url)
      break()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.2)
  endforeach()
  file(STRINGS ${WORK}/server.url url LIMIT_COUNT 1)
  string(REGEX REPLACE "/$" "" url "${url}")
  foreach(example IN LISTS EXAMPLES)
    set(installed ${WORK}/${example}/installed)
    set(env ${CMAKE_COMMAND} -E env LOCALAPPDATA=${WORK}/${example}/local)
    run(COMMAND ${env} ${EMULATOR} ${installed}/栗栗助手.exe --update-from-feed ${url}/${example} OUTPUT said
        ERROR progress)
    if(NOT said MATCHES "updating: plan" OR NOT progress MATCHES "download 100 %")
      message(FATAL_ERROR "${example} did not download and hand over:\n${said}\n${progress}")
    endif()
    file(GLOB work_dirs LIST_DIRECTORIES true ${WORK}/${example}/.kivo-update-*)
    wait_for_outcome(state ${work_dirs}/status.json 120)
    if(NOT state STREQUAL "installed")
      file(READ ${work_dirs}/status.json status)
      message(FATAL_ERROR "the update of the ${example} example ended \"${state}\":\n${status}")
    endif()
    if(EMULATOR)
      # The next example's release carries the same name.
      file(REMOVE_RECURSE ${SHARED_CACHE})
    endif()
    run(COMMAND ${env} ${EMULATOR} ${installed}/栗栗助手.exe OUTPUT said)
    if(NOT said MATCHES "\\) 1\\.1\\.0 started")
      message(FATAL_ERROR "the ${example} example is not 1.1.0 after its update:\n${said}")
    endif()
    # Nothing newer is offered to what is now installed.
    run(COMMAND ${env} ${EMULATOR} ${installed}/栗栗助手.exe --update-from-feed ${url}/${example} OUTPUT said)
    if(NOT said MATCHES "no update")
      message(FATAL_ERROR "the updated ${example} example was offered an update:\n${said}")
    endif()
  endforeach()
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/sdk ${WORK}/local)

# The archive, as the release presets make it.
run(COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/pack OUTPUT packed)
file(GLOB archives ${WORK}/pack/kivo-sdk-*-*-x64.zip ${WORK}/pack/kivo-sdk-*-*-x64.tar.gz)
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one SDK archive in ${WORK}/pack, found: ${archives}\n${packed}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archives} WORKING_DIRECTORY ${WORK}/sdk RESULT_VARIABLE rc)
file(GLOB sdk LIST_DIRECTORIES true ${WORK}/sdk/kivo-sdk-*)
if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${sdk}")
  message(FATAL_ERROR "${archives} did not unpack into one kivo-sdk folder")
endif()
file(REMOVE_RECURSE ${WORK}/pack)

if(EMULATOR)
  set(exe .exe)
  set(library ${sdk}/bin/kivo.dll)
  set(layout include/kivo.h include/kivo.hpp bin/kivo.dll lib/libkivo.dll.a lib/libkivo.delay.a bin/kivo.exe
             bin/kivo-updater.exe
             bin/assets/build-identity.json lib/cmake/kivo/kivoConfig.cmake lib/cmake/kivo/kivoConfigVersion.cmake
             share/kivo/examples/CMakeLists.txt)
else()
  set(exe "")
  file(GLOB library ${sdk}/lib/libkivo.so.*.*.*)
  set(layout include/kivo.h include/kivo.hpp lib/libkivo.so bin/kivo bin/kivo-updater bin/assets/build-identity.json
             lib/assets/build-identity.json lib/cmake/kivo/kivoConfig.cmake lib/cmake/kivo/kivoConfigVersion.cmake
             lib/pkgconfig/kivo.pc share/kivo/examples/CMakeLists.txt)
endif()
foreach(path IN LISTS layout)
  if(NOT EXISTS ${sdk}/${path})
    message(FATAL_ERROR "the SDK lacks ${path}")
  endif()
endforeach()
if(NOT EMULATOR)
  # A program linked against the SDK asks for the soname, which names the major version.
  run(COMMAND objdump -p ${library} OUTPUT dynamic)
  if(NOT dynamic MATCHES "SONAME +libkivo\\.so\\.[0-9]+\n")
    message(FATAL_ERROR "${library} has no soname with its major version:\n${dynamic}")
  endif()
endif()

# The examples, configured from the unpacked SDK with nothing else on the search path.
set(configure ${CMAKE_COMMAND} -S ${sdk}/share/kivo/examples -B ${WORK}/build -DCMAKE_PREFIX_PATH=${sdk}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if(GENERATOR)
  list(APPEND configure -G ${GENERATOR})
endif()
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(COMMAND ${configure})
file(STRINGS ${WORK}/build/CMakeCache.txt found REGEX "^kivo_DIR:")
if(NOT found STREQUAL "kivo_DIR:PATH=${sdk}/lib/cmake/kivo")
  message(FATAL_ERROR "find_package took kivo from somewhere else than the SDK: ${found}")
endif()
run(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build)

set(programs ${WORK}/build/kivo_example_c${exe} ${WORK}/build/kivo_example_cpp${exe})
if(NOT EMULATOR)
  # The pkg-config file alone is enough to build against the SDK.
  run(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${sdk}/lib/pkgconfig pkg-config --cflags --libs kivo
      OUTPUT flags)
  string(STRIP "${flags}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(COMMAND cc -std=c99 -o ${WORK}/build/kivo_example_pkgconfig ${sdk}/share/kivo/examples/c/main.c ${flags}
      -Wl,-rpath,${sdk}/lib)
  list(APPEND programs ${WORK}/build/kivo_example_pkgconfig)
endif()

# Each program in turn: the probe run, a start that an updater waits for, a refused update. An
# update from a release feed served on 127.0.0.1 joins these runs once the library reads feeds: it
# ends in the same update_from() of each example.
set(work_dir ${WORK}/.kivo-update-0123456789abcdef0123456789abcdef)
file(MAKE_DIRECTORY ${work_dir})
file(WRITE ${WORK}/refused.json "{\"version\": \"1.0\", \"size\": 1, \"sha256\": \"00\", \"filename\": \"a.zip\"}")
set(env ${CMAKE_COMMAND} -E env LOCALAPPDATA=${WORK}/local)
foreach(program IN LISTS programs)
  get_filename_component(name ${program} NAME_WE)
  run(COMMAND ${env} ${EMULATOR} ${program} --update-probe ${WORK}/${name}-probe.json)
  expect_json(${WORK}/${name}-probe.json version 1.0.0)
  expect_json(${WORK}/${name}-probe.json ready ON)

  file(REMOVE ${work_dir}/started.json)
  run(COMMAND ${env} KIVO_UPDATE_ACK=${work_dir}/started.json ${EMULATOR} ${program} OUTPUT said)
  if(NOT said MATCHES "started with library [0-9]+")
    message(FATAL_ERROR "${name} did not say it started:\n${said}")
  endif()
  expect_json(${work_dir}/started.json version 1.0.0)
  expect_json(${work_dir}/started.json ready ON)

  run(COMMAND ${env} ${EMULATOR} ${program} --update-from ${WORK}/a.zip ${WORK}/refused.json EXPECT 1 ERROR refusal)
  if(NOT refusal MATCHES "ValidationError")
    message(FATAL_ERROR "${name}: a refused update did not report the library's error:\n${refusal}")
  endif()
endforeach()

if(PYTHON AND NOT EMULATOR)
  set(example ${sdk}/share/kivo/examples/python/kivo_ctypes.py)
  run(COMMAND ${env} ${PYTHON} ${example} ${library} --update-probe ${WORK}/python-probe.json)
  expect_json(${WORK}/python-probe.json ready ON)
  file(MAKE_DIRECTORY ${WORK}/python)
  file(REMOVE ${work_dir}/started.json)
  run(COMMAND ${env} KIVO_UPDATE_ACK=${work_dir}/started.json ${PYTHON} ${example} ${library} ${WORK}/python)
  expect_json(${work_dir}/started.json ready ON)
endif()

# A release of `example` at `version` as an integrator makes one: the program as 栗栗助手.exe and,
# in _internal/, the SDK's updater, the files every release carries and the feed's public key.
function(make_release folder example version build)
  file(MAKE_DIRECTORY ${folder}/_internal/assets)
  if(example STREQUAL "python")
    # A program in Python: a launcher, and the script with the library in _internal/. The launcher
    # replaces itself with the interpreter, so that the process the updater starts acknowledges.
    file(READ ${sdk}/share/kivo/examples/python/kivo_ctypes.py script)
    string(REGEX REPLACE "\nVERSION = \"[0-9.]+\"" "\nVERSION = \"${version}\"" script "${script}")
    file(WRITE ${folder}/_internal/app.py "${script}")
    file(COPY_FILE ${library} ${folder}/_internal/libkivo.so)
    file(WRITE ${folder}/栗栗助手.exe
         "#!/bin/sh\nhere=$(dirname \"$0\")\nexec ${PYTHON} \"$here/_internal/app.py\" \"$here/_internal/libkivo.so\" \"$@\"\n")
    file(CHMOD ${folder}/栗栗助手.exe PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  else()
    file(COPY_FILE ${build}/kivo_example_${example}${exe} ${folder}/栗栗助手.exe)
    if(EMULATOR)
      file(COPY_FILE ${library} ${folder}/_internal/kivo.dll)
    endif()
  endif()
  file(COPY_FILE ${sdk}/bin/kivo-updater${exe} ${folder}/_internal/kivo-updater.exe)
  file(WRITE ${folder}/_internal/cloud-probe-profile.json "{}")
  file(COPY_FILE ${WORK}/signing.pub ${folder}/_internal/assets/release-public.hex)
endfunction()

# Each example updates itself from a feed on 127.0.0.1, installed from a release of its own (its
# build folder is no installation).
if(HTTP_SERVER)
  string(REPLACE ";${WORK}/build;" ";${WORK}/build-1.1.0;" configure_new "${configure}")
  run(COMMAND ${configure_new} -DKIVO_EXAMPLE_VERSION=1.1.0)
  run(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build-1.1.0)
  set(kivo ${EMULATOR} ${sdk}/bin/kivo${exe})
  run(COMMAND ${kivo} keygen ${WORK}/signing.key ${WORK}/signing.pub)
  file(MAKE_DIRECTORY ${WORK}/feeds)
  set(examples c cpp)
  if(PYTHON AND NOT EMULATOR)
    list(APPEND examples python)
  endif()
  foreach(example IN LISTS examples)
    make_release(${WORK}/${example}/installed ${example} 1.0.0 ${WORK}/build)
    make_release(${WORK}/${example}/release ${example} 1.1.0 ${WORK}/build-1.1.0)
    set(archive ${WORK}/${example}/KivoAssistant-1.1.0-pc-beta.zip)
    run(COMMAND ${kivo} pack-release ${WORK}/${example}/release 1.1.0 ${archive} OUTPUT descriptor)
    file(WRITE ${WORK}/${example}/descriptor.json "${descriptor}")
    run(COMMAND ${kivo} publish ${WORK}/feeds/${example} ${archive} ${WORK}/${example}/descriptor.json
        --sign ${WORK}/signing.key)
  endforeach()
  if(EMULATOR)
    # Wine gives Windows programs the prefix's own LOCALAPPDATA, whatever the environment says, so
    # the examples' download cache lies in the prefix, where it would hand one example or run the
    # copy of another: it goes before, between and after the updates.
    run(COMMAND ${EMULATOR} cmd /c echo %LOCALAPPDATA% OUTPUT local)
    string(STRIP "${local}" local)
    run(COMMAND winepath -u "${local}" OUTPUT local)
    string(STRIP "${local}" local)
    set(shared_data ${local}/KivoFishing)
    file(REMOVE_RECURSE ${shared_data}/download-cache)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSTEP=feed -DWORK=${WORK} -DEMULATOR=${EMULATOR} "-DEXAMPLES=${examples}"
            -DSHARED_CACHE=${shared_data}/download-cache -P ${CMAKE_CURRENT_LIST_FILE}
    COMMAND ${EMULATOR} ${HTTP_SERVER} ${WORK}/feeds --url-file ${WORK}/server.url --until-stdin-closes
    RESULTS_VARIABLE codes OUTPUT_QUIET ERROR_VARIABLE said)
  if(EMULATOR)
    file(REMOVE_RECURSE ${shared_data}/download-cache)
    file(GLOB left ${shared_data}/*)
    if(NOT left)
      file(REMOVE_RECURSE ${shared_data})
    endif()
  endif()
  if(NOT codes STREQUAL "0;0")
    message(FATAL_ERROR "the updates from the feed failed (${codes}):\n${said}")
  endif()
endif()

file(REMOVE_RECURSE ${WORK})
message(STATUS "the SDK archive builds and runs its examples")
