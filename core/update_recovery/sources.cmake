target_sources(kivo_core PRIVATE update_recovery/durable.cpp update_recovery/journal.cpp update_recovery/journal_plan.cpp update_recovery/lock_pair.cpp
  update_recovery/discovery.cpp update_recovery/recovery.cpp update_recovery/backup_prune.cpp)
