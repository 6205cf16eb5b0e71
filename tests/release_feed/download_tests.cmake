# The download of releases into a download cache, against the local HTTP server (tests/http_server),
# which the demonstration and the download benchmark run as a program of its own.
add_library(kivo_http_test_server STATIC http_server/http_server.cpp)
target_include_directories(kivo_http_test_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kivo_http_test_server PRIVATE kivo_warnings)
if(WIN32)
  target_link_libraries(kivo_http_test_server PUBLIC ws2_32)
else()
  target_link_libraries(kivo_http_test_server PUBLIC Threads::Threads)
endif()
add_executable(kivo_http_server http_server/main.cpp)
target_link_libraries(kivo_http_server PRIVATE kivo_http_test_server kivo_warnings)

add_library(kivo_download_fixture STATIC release_feed/download_fixture.cpp)
target_link_libraries(kivo_download_fixture PUBLIC kivo_test_support PRIVATE kivo_warnings)

add_executable(kivo_download_child release_feed/download_child.cpp)
target_link_libraries(kivo_download_child PRIVATE kivo_release_feed kivo_test_support kivo_warnings)
if(WIN32)
  target_link_options(kivo_download_child PRIVATE -municode)
endif()

kivo_test(release_feed_download_test release_feed/download_test.cpp release_feed/feed_download_test.cpp)
target_link_libraries(release_feed_download_test PRIVATE kivo_release_feed kivo_capi_static kivo_download_fixture kivo_http_test_server)
target_compile_definitions(release_feed_download_test PRIVATE KIVO_TOOL_PATH="$<TARGET_FILE:kivo>")
add_dependencies(release_feed_download_test kivo_download_child kivo)
