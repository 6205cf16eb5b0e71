# Signatures, the release feed, and the feed commands of the kivo tool.
kivo_test(release_feed_test
  release_feed/signature_test.cpp
  release_feed/feed_test.cpp
  release_feed/feed_command_test.cpp)
target_link_libraries(release_feed_test PRIVATE kivo_release_feed)
add_dependencies(release_feed_test kivo)
