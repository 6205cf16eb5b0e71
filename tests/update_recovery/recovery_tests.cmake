# Discovery, explicit recovery and backup pruning, in this process.
kivo_test(recovery_test update_recovery/recovery_test.cpp update_recovery/backup_prune_test.cpp
          update_recovery/transaction_fixture.cpp)
