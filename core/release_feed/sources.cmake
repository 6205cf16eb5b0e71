target_sources(kivo_release_feed PRIVATE release_feed/download.cpp release_feed/feed.cpp release_feed/feed_source.cpp
               release_feed/publish.cpp)
