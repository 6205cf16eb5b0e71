kivo_test(installation_store_test installation_store/store_fixture.cpp installation_store/targets_test.cpp
          installation_store/receipt_test.cpp installation_store/registration_test.cpp
          installation_store/overview_test.cpp)
add_test(NAME installation_store_host_link
         COMMAND ${CMAKE_COMMAND} -DTEST=$<TARGET_FILE:installation_store_test> -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/installation_store_host_link -P ${CMAKE_CURRENT_SOURCE_DIR}/installation_store/host_link_test.cmake)
set_tests_properties(installation_store_host_link PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
