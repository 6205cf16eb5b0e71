kivo_test(installation_store_test installation_store/store_fixture.cpp installation_store/targets_test.cpp
          installation_store/receipt_test.cpp installation_store/registration_test.cpp
          installation_store/overview_test.cpp)
