kivo_test(journal_test update_recovery/journal_test.cpp update_recovery/transaction_fixture.cpp)

# The crash matrix runs each transaction in this child and lets it die at a chosen point.
add_executable(kivo_journal_crash_child update_recovery/journal_crash_child.cpp)
target_link_libraries(kivo_journal_crash_child PRIVATE kivo_core kivo_warnings)
kivo_test(journal_crash_test update_recovery/journal_crash_test.cpp update_recovery/transaction_fixture.cpp)
add_dependencies(journal_crash_test kivo_journal_crash_child)
