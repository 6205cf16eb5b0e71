# Power-loss simulation: the POSIX backend records the disk changes it makes.
if(NOT WIN32)
  add_library(kivo_power_loss STATIC power_loss/simulator.cpp power_loss/scenarios.cpp power_loss/recovery_call.cpp)
  target_include_directories(kivo_power_loss PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kivo_power_loss PUBLIC kivo_core PRIVATE kivo_warnings)
  kivo_test(power_loss_test power_loss/power_loss_test.cpp)
  target_link_libraries(power_loss_test PRIVATE kivo_power_loss)
endif()
