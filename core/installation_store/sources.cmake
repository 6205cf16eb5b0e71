target_sources(kivo_core PRIVATE installation_store/overview.cpp installation_store/receipt.cpp
               installation_store/registration.cpp installation_store/shortcut_selection.cpp
               installation_store/targets.cpp)
