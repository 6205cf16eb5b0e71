kivo_test(status_io_test status_io/status_io_test.cpp)
