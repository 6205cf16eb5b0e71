# The lock holder: takes an installation's lock file or update mutex in a process of its own.
add_executable(kivo_process_child update_processes/process_child.cpp)
target_link_libraries(kivo_process_child PRIVATE kivo_core kivo_warnings)
if(WIN32)
  target_link_options(kivo_process_child PRIVATE -municode)
endif()

kivo_test(update_processes_test
  update_processes/process_fixture.cpp
  update_processes/installation_fixture.cpp
  update_processes/locks_test.cpp
  update_processes/processes_test.cpp
  update_processes/stop_test.cpp)
add_dependencies(update_processes_test kivo_process_child kivo_demo_app)

if(WIN32)
  # Close requests reach a process only through its windows, and Wine creates windows only with a
  # graphics driver: the shared prefix that scripts/wine-env.sh prepares uses Wine's null driver,
  # and KIVO_EXPECT_WINDOWS turns a missing window into a failure instead of a skipped case.
  set_tests_properties(update_processes_test PROPERTIES ENVIRONMENT "WINEDEBUG=-all;KIVO_EXPECT_WINDOWS=1")
endif()
