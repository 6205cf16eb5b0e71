target_sources(kivo_core PRIVATE release_cache/cache_records.cpp release_cache/download_cache.cpp
               release_cache/hash_budget.cpp release_cache/pruning.cpp)
