# The C interface called from a C program (compiled as C) through the shared library, on both
# targets, and from Python through ctypes on Linux.
add_executable(kivo_capi_test capi/capi_test.c)
target_link_libraries(kivo_capi_test PRIVATE kivo_shared kivo_warnings)
# Beside the shared library, where Windows looks for kivo.dll first.
set_target_properties(kivo_capi_test PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/capi)
add_test(NAME kivo_capi
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kivo_capi_test> -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kivo_capi -P ${CMAKE_CURRENT_SOURCE_DIR}/capi/run_capi_test.cmake)
set_tests_properties(kivo_capi PROPERTIES ENVIRONMENT "WINEDEBUG=-all")

# The C++ wrapper's feed calls, over a folder feed that the kivo tool makes.
add_executable(kivo_hpp_test capi/hpp_test.cpp)
target_link_libraries(kivo_hpp_test PRIVATE kivo_shared kivo_warnings)
set_target_properties(kivo_hpp_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/capi)
add_test(NAME kivo_hpp
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kivo_hpp_test> -DKIVO=$<TARGET_FILE:kivo>
                 -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kivo_hpp
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/capi/hpp_test.cmake)
set_tests_properties(kivo_hpp PROPERTIES ENVIRONMENT "WINEDEBUG=-all")

# A sanitized library cannot be loaded into an interpreter that was not started with its runtime.
if(NOT WIN32 AND NOT KIVO_SANITIZE)
  add_test(NAME kivo_ctypes
           COMMAND ${CMAKE_COMMAND} -E env LOCALAPPDATA=${CMAKE_CURRENT_BINARY_DIR}/kivo_ctypes/local
                   ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/examples/python/kivo_ctypes.py
                   $<TARGET_FILE:kivo_shared> ${CMAKE_CURRENT_BINARY_DIR}/kivo_ctypes)
endif()

# The library's exports and kivo.h against the list kept in the repository, on both targets.
add_test(NAME kivo_abi
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_abi.py
                 --list ${PROJECT_SOURCE_DIR}/core/capi/exports.txt --header ${PROJECT_SOURCE_DIR}/include/kivo.h
                 --library $<TARGET_FILE:kivo_shared> --nm ${CMAKE_NM} --objdump ${CMAKE_OBJDUMP})
if(NOT WIN32)
  # The check itself, shown the faults it exists for.
  add_test(NAME kivo_abi_check_faults
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/capi/abi_check_test.py
                   ${PROJECT_SOURCE_DIR} $<TARGET_FILE:kivo_shared> ${CMAKE_CURRENT_BINARY_DIR}/kivo_abi_check)
endif()

# The SDK archive unpacked alone, its examples built against it and run (under Wine for Windows).
# A sanitized library cannot serve a program built without the sanitizers' runtime.
if(NOT KIVO_SANITIZE AND NOT KIVO_FUZZ)
  add_test(NAME kivo_sdk
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kivo_sdk
                   -DCPACK=${CMAKE_CPACK_COMMAND} -DGENERATOR=${CMAKE_GENERATOR}
                   -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
                   -DPYTHON=${Python3_EXECUTABLE} -DHTTP_SERVER=$<TARGET_FILE:kivo_http_server>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/capi/sdk_test.cmake)
  set_tests_properties(kivo_sdk PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
endif()
