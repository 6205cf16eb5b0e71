# End-to-end tests drive the real updater, the kivo tool and the demo application.
kivo_test(e2e_test e2e/update_e2e_test.cpp e2e/update_fixture.cpp)
target_compile_definitions(e2e_test PRIVATE
  KIVO_DEMO_APP_PATH="$<TARGET_FILE:kivo_demo_app>"
  KIVO_TOOL_PATH="$<TARGET_FILE:kivo>"
  KIVO_UPDATER_PATH="$<TARGET_FILE:kivo-updater>")
add_dependencies(e2e_test kivo_demo_app kivo kivo-updater)
if(WIN32)
  set_tests_properties(e2e_test PROPERTIES TIMEOUT 1200)
endif()

# Updates killed at journal saves and at random instants, then recovered with the real updater.
kivo_test(kill_recover_test e2e/kill_recover_test.cpp e2e/kill_round.cpp e2e/update_fixture.cpp)
target_compile_definitions(kill_recover_test PRIVATE
  KIVO_DEMO_APP_PATH="$<TARGET_FILE:kivo_demo_app>"
  KIVO_TOOL_PATH="$<TARGET_FILE:kivo>"
  KIVO_UPDATER_PATH="$<TARGET_FILE:kivo-updater>")
add_dependencies(kill_recover_test kivo_demo_app kivo kivo-updater)
if(WIN32)
  set_tests_properties(kill_recover_test PROPERTIES TIMEOUT 1500)
endif()
