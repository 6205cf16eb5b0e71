# Records, pinning and pruning of download caches, and two processes doing so at once.
add_library(kivo_cache_fixture STATIC release_cache/cache_fixture.cpp)
target_link_libraries(kivo_cache_fixture PUBLIC kivo_test_support PRIVATE kivo_warnings)

add_executable(kivo_cache_child release_cache/cache_child.cpp)
target_link_libraries(kivo_cache_child PRIVATE kivo_cache_fixture kivo_warnings)
if(WIN32)
  target_link_options(kivo_cache_child PRIVATE -municode)
endif()

kivo_test(release_cache_test
  release_cache/cache_records_test.cpp
  release_cache/pruning_test.cpp
  release_cache/concurrency_test.cpp
  release_cache/cache_command_test.cpp)
target_link_libraries(release_cache_test PRIVATE kivo_cache_fixture)
add_dependencies(release_cache_test kivo_cache_child kivo)
