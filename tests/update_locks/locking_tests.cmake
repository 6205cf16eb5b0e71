kivo_test(locking_test update_locks/locking_test.cpp)
# The running demo application is the program whose files are held.
add_dependencies(locking_test kivo_demo_app)
