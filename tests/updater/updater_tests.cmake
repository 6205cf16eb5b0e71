# The command line in the test process, and the real executable started as its callers start it.
kivo_test(updater_test updater/update_helper_test.cpp updater/updater_exe_test.cpp update_install/plan_fixture.cpp)
target_link_libraries(updater_test PRIVATE kivo_updater_lib)
add_dependencies(updater_test kivo-updater)
target_compile_definitions(updater_test PRIVATE KIVO_UPDATER_EXE="$<TARGET_FILE:kivo-updater>")
