# What an integrator does with the SDK archive, with nothing of this repository but the archive:
# pack it, unpack it into an empty folder, build the examples it carries with find_package (and, on
# Linux, the C example with pkg-config alone), and run each as the updater runs a main application:
# a probe run must answer, a start must acknowledge to the work directory it was given, and a
# refused update must come back as the library's error. On Linux the Python example runs too.
#
#   cmake -DBUILD_DIR=... -DWORK=... -DCPACK=cpack [-DEMULATOR=wine -DTOOLCHAIN=...]
#         [-DPYTHON=...] [-DGENERATOR=Ninja] -P sdk_test.cmake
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
  set(layout include/kivo.h include/kivo.hpp bin/kivo.dll lib/libkivo.dll.a bin/kivo.exe bin/kivo-updater.exe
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

file(REMOVE_RECURSE ${WORK})
message(STATUS "the SDK archive builds and runs its examples")
