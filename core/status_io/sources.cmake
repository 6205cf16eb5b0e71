target_sources(kivo_core PRIVATE status_io/status_io.cpp)
