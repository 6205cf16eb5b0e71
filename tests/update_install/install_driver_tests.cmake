# The install driver in this process on a real update of the demo application.
kivo_test(install_driver_test update_install/install_driver_test.cpp e2e/update_fixture.cpp)
kivo_drives_programs(install_driver_test)
if(WIN32)
  set_tests_properties(install_driver_test PROPERTIES TIMEOUT 1200)
endif()
