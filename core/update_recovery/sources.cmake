target_sources(kivo_core PRIVATE update_recovery/durable.cpp update_recovery/journal.cpp update_recovery/journal_plan.cpp update_recovery/lock_pair.cpp)
