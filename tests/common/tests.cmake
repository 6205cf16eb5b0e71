kivo_test(common_test common/json_test.cpp common/text_test.cpp)
