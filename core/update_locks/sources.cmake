target_sources(kivo_core PRIVATE update_locks/locking.cpp)
