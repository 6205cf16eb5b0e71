kivo_test(platform_test platform/spawn_test.cpp platform/os_error_test.cpp platform/fs_test.cpp support/support_test.cpp)
