target_sources(kivo_core PRIVATE
  uninstall_install/uninstall.cpp
  uninstall_install/worker.cpp
  # Stand-ins for layers being built on other branches (see store.h and shell.h).
  uninstall_install/store_standin.cpp
  uninstall_install/shell_standin.cpp)
