kivo_test(update_progress_test updater_progress/update_progress_test.cpp ${PROJECT_SOURCE_DIR}/updater/update_progress.cpp)
