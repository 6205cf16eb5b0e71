target_sources(kivo_core PRIVATE uninstall_install/uninstall.cpp uninstall_install/worker.cpp)
