# The install driver in this process on a real update of the demo application.
kivo_test(install_driver_test update_install/install_driver_test.cpp e2e/update_fixture.cpp)
target_compile_definitions(install_driver_test PRIVATE
  KIVO_DEMO_APP_PATH="$<TARGET_FILE:kivo_demo_app>"
  KIVO_TOOL_PATH="$<TARGET_FILE:kivo>"
  KIVO_UPDATER_PATH="$<TARGET_FILE:kivo-updater>")
add_dependencies(install_driver_test kivo_demo_app kivo kivo-updater)
if(WIN32)
  set_tests_properties(install_driver_test PROPERTIES TIMEOUT 1200)
endif()
