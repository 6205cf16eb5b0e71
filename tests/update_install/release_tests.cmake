kivo_test(release_test update_install/zip_reader_test.cpp update_install/release_test.cpp)
target_link_libraries(release_test PRIVATE kivo_zip_writer)

# The release engineer's commands of the kivo tool, end to end.
add_test(NAME kivo_release_cli
         COMMAND ${CMAKE_COMMAND} -DKIVO=$<TARGET_FILE:kivo> -DDEMO_APP=$<TARGET_FILE:kivo_demo_app>
                 -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kivo_release_cli
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/update_install/release_cli_test.cmake)
set_tests_properties(kivo_release_cli PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
