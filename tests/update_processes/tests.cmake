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
  # graphics driver. The shared prefix has none, so these tests run in a prefix of their own whose
  # desktop uses Wine's null driver; KIVO_EXPECT_WINDOWS turns a missing window into a failure.
  set(KIVO_NULL_PREFIX ${CMAKE_BINARY_DIR}/wine-null)
  add_test(NAME update_processes_wine_prefix
           COMMAND ${CMAKE_COMMAND} -DPREFIX=${KIVO_NULL_PREFIX}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/update_processes/wine_null_prefix.cmake)
  set_tests_properties(update_processes_wine_prefix PROPERTIES FIXTURES_SETUP kivo_wine_null)
  set_tests_properties(update_processes_test PROPERTIES
    FIXTURES_REQUIRED kivo_wine_null
    ENVIRONMENT "WINEDEBUG=-all;WINEPREFIX=${KIVO_NULL_PREFIX};WINEDLLOVERRIDES=mscoree,mshtml=;KIVO_EXPECT_WINDOWS=1")
endif()
