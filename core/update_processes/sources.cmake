target_sources(kivo_core PRIVATE update_processes/locks.cpp update_processes/processes.cpp)
