# Stands in for the script interpreter of the worker clean-up (not available in the test setups).
add_executable(kivo_cleanup_standin uninstall_install/cleanup_standin.cpp)
target_link_libraries(kivo_cleanup_standin PRIVATE kivo_core kivo_warnings)
if(WIN32)
  target_link_options(kivo_cleanup_standin PRIVATE -municode)
endif()

kivo_test(uninstall_install_test
  setup_install/shell_sandbox.cpp
  uninstall_install/uninstall_fixture.cpp
  uninstall_install/uninstall_test.cpp
  uninstall_install/worker_test.cpp)
add_dependencies(uninstall_install_test kivo_cleanup_standin kivo_demo_app)
target_compile_definitions(uninstall_install_test PRIVATE KIVO_CLEANUP_STANDIN="$<TARGET_FILE:kivo_cleanup_standin>"
                                                         KIVO_DEMO_APP="$<TARGET_FILE:kivo_demo_app>")

# Stands in for the uninstaller whose worker leaves a process behind that holds its streams.
add_executable(kivo_worker_standin uninstall_install/worker_standin.cpp)
target_link_libraries(kivo_worker_standin PRIVATE kivo_core kivo_warnings)

# The real uninstaller and `kivo uninstall` on a sandboxed installation.
kivo_test(uninstall_e2e_test installation_store/store_fixture.cpp setup_install/shell_sandbox.cpp
          uninstall_install/uninstall_fixture.cpp uninstall_install/uninstall_e2e_test.cpp)
add_dependencies(uninstall_e2e_test kivo-updater kivo kivo_worker_standin)
target_compile_definitions(uninstall_e2e_test PRIVATE KIVO_UPDATER_EXE="$<TARGET_FILE:kivo-updater>"
                                                      KIVO_EXE="$<TARGET_FILE:kivo>"
                                                      KIVO_WORKER_STANDIN="$<TARGET_FILE:kivo_worker_standin>")
