target_sources(kivo_core PRIVATE release_feed/download.cpp)
