# End-to-end tests drive the real updater, the kivo tool and the demo application.
kivo_test(e2e_test e2e/update_e2e_test.cpp e2e/cache_e2e_test.cpp e2e/update_fixture.cpp)
kivo_drives_programs(e2e_test)
if(WIN32)
  set_tests_properties(e2e_test PROPERTIES TIMEOUT 1200)
endif()

# Updates killed at journal saves and at random instants, then recovered with the real updater.
# Every round packs, extracts and hashes the updater and the demo application, so the rounds run on
# copies without debug information: the same programs, a fraction of the bytes.
set(kill_programs ${CMAKE_CURRENT_BINARY_DIR}/kill_recover_programs)
add_custom_command(
  OUTPUT ${kill_programs}/kivo-updater${CMAKE_EXECUTABLE_SUFFIX} ${kill_programs}/kivo_demo_app${CMAKE_EXECUTABLE_SUFFIX}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kill_programs}
  COMMAND ${CMAKE_STRIP} --strip-debug -o ${kill_programs}/kivo-updater${CMAKE_EXECUTABLE_SUFFIX} $<TARGET_FILE:kivo-updater>
  COMMAND ${CMAKE_STRIP} --strip-debug -o ${kill_programs}/kivo_demo_app${CMAKE_EXECUTABLE_SUFFIX} $<TARGET_FILE:kivo_demo_app>
  DEPENDS kivo-updater kivo_demo_app)
add_custom_target(kill_recover_programs
  DEPENDS ${kill_programs}/kivo-updater${CMAKE_EXECUTABLE_SUFFIX} ${kill_programs}/kivo_demo_app${CMAKE_EXECUTABLE_SUFFIX})
kivo_test(kill_recover_test e2e/kill_recover_test.cpp e2e/kill_round.cpp e2e/update_fixture.cpp)
kivo_drives_programs(kill_recover_test FROM ${kill_programs})
if(WIN32)
  set_tests_properties(kill_recover_test PROPERTIES TIMEOUT 1500)
endif()

# First-time setup, repair, upgrade and uninstall with the kivo tool as the installer. Each setup
# packs, extracts and hashes the release, so the releases carry the programs without debug
# information, as the kill-and-recover rounds do.
kivo_test(setup_e2e_test e2e/setup_e2e_test.cpp e2e/update_fixture.cpp installation_store/store_fixture.cpp
          setup_install/shell_sandbox.cpp)
target_link_libraries(setup_e2e_test PRIVATE kivo_release_pack)
kivo_drives_programs(setup_e2e_test FROM ${kill_programs})
if(WIN32)
  set_tests_properties(setup_e2e_test PROPERTIES TIMEOUT 1200)
  # The running-copy refusal needs an OEM code page that can write the program's name; a Chinese
  # locale gives the Wine processes code page 936 (the rest of the program runs in the default one).
  add_test(NAME setup_e2e_running_copy_test COMMAND setup_e2e_test --gtest_filter=SetupE2e.RunningCopyElsewhereStopsTheSetup)
  set_tests_properties(setup_e2e_running_copy_test PROPERTIES ENVIRONMENT "WINEDEBUG=-all;LC_ALL=zh_CN.UTF-8" TIMEOUT 300)
endif()

# Updates prepared as in production: by the demo application through the C interface, and by
# `kivo update`.
kivo_test(prepare_e2e_test e2e/prepare_e2e_test.cpp e2e/update_fixture.cpp)
kivo_drives_programs(prepare_e2e_test)
if(WIN32)
  set_tests_properties(prepare_e2e_test PROPERTIES TIMEOUT 1200)
endif()

# The whole life of one installation, as scripts/demo.sh shows it: setup, an update by the running
# program, a failed probe, an update killed in its swap and recovered, the overview, the uninstall.
# One ctest entry on both builds; its steps print their outcome and timing.
add_executable(lifecycle_test e2e/lifecycle.cpp e2e/update_fixture.cpp setup_install/shell_sandbox.cpp)
target_link_libraries(lifecycle_test PRIVATE kivo_release_feed kivo_http_test_server kivo_test_support kivo_warnings)
kivo_drives_programs(lifecycle_test)
add_dependencies(lifecycle_test kivo_test_child)
if(WIN32)
  target_link_options(lifecycle_test PRIVATE -municode)
endif()
add_test(NAME lifecycle_test COMMAND lifecycle_test)
set_tests_properties(lifecycle_test PROPERTIES TIMEOUT 600)
if(WIN32)
  set_tests_properties(lifecycle_test PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
endif()

# The setup program packed by `kivo pack-setup` from a release of the demo application, run as
# people and scripts run it. It registers installations and makes shortcuts.
kivo_test(setup_program_test e2e/setup_program_test.cpp e2e/update_fixture.cpp installation_store/store_fixture.cpp
          setup_install/shell_sandbox.cpp)
target_link_libraries(setup_program_test PRIVATE kivo_release_pack)
kivo_drives_programs(setup_program_test FROM ${kill_programs})
if(WIN32)
  set_tests_properties(setup_program_test PROPERTIES TIMEOUT 1200 RESOURCE_LOCK wine_profile)
endif()
if(WIN32)
  # The program that drives the setup window by its controls from outside its process.
  add_executable(setup_window_driver e2e/setup_window_driver.cpp)
  target_link_libraries(setup_window_driver PRIVATE kivo_platform kivo_warnings)
  target_link_options(setup_window_driver PRIVATE -municode)
  add_dependencies(setup_program_test setup_window_driver)
  target_compile_definitions(setup_program_test PRIVATE KIVO_SETUP_DRIVER_PATH="$<TARGET_FILE:setup_window_driver>")
endif()
# Updates on machines that are not clean (files held by other programs, helpers that ignore the
# close request, a second update, a cleaning tool): one release pair shared by every case, and the
# programs without debug information, as the kill-and-recover rounds use them.
kivo_test(machines_e2e_test e2e/machines_e2e_test.cpp e2e/update_fixture.cpp installation_store/store_fixture.cpp
          setup_install/shell_sandbox.cpp)
kivo_drives_programs(machines_e2e_test FROM ${kill_programs})
# One case runs the whole life of an installation (the lifecycle program) in an awkward profile path.
add_dependencies(machines_e2e_test lifecycle_test)
target_compile_definitions(machines_e2e_test PRIVATE KIVO_LIFECYCLE_PATH="$<TARGET_FILE:lifecycle_test>")
if(WIN32)
  # It registers and uninstalls, as the lifecycle does, so it takes turns with the programs that
  # share the prefix's registry and shell folders.
  set_tests_properties(machines_e2e_test PROPERTIES TIMEOUT 1800 RESOURCE_LOCK wine_profile)
endif()
