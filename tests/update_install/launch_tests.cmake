kivo_test(launch_test update_install/launch_test.cpp)
add_dependencies(launch_test kivo_demo_app)
