kivo_test(platform_test platform/spawn_test.cpp)
