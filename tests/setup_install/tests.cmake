kivo_test(setup_install_test
  installation_store/store_fixture.cpp
  setup_install/installer_test.cpp
  setup_install/prepare_setup_test.cpp
  setup_install/setup_payload_test.cpp
  setup_install/link_properties.cpp
  setup_install/shell_sandbox.cpp
  setup_install/shortcuts_test.cpp)
target_link_libraries(setup_install_test PRIVATE kivo_release_pack)
kivo_test(setup_install_assistant_test setup_install/assistant_check_test.cpp)
if(WIN32)
  # A Chinese locale gives the Wine process the OEM code page 936, in which the stand-in process
  # list writes the application's name. Only this program runs so: it needs no file of its own.
  set_tests_properties(setup_install_assistant_test PROPERTIES ENVIRONMENT "WINEDEBUG=-all;LC_ALL=zh_CN.UTF-8")
endif()
