kivo_test(plan_test update_install/plan_test.cpp update_install/helper_start_test.cpp
          update_install/plan_fixture.cpp installation_store/shortcut_selection_test.cpp)
