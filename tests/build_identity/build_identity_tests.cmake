# Build and producer identity, through copies of a small child program beside identity files.
add_executable(kivo_identity_child build_identity/identity_child.cpp)
target_link_libraries(kivo_identity_child PRIVATE kivo_core kivo_warnings)
if(WIN32)
  target_link_options(kivo_identity_child PRIVATE -municode)
endif()

kivo_test(build_identity_test build_identity/build_identity_test.cpp)
# The packaged programs' identity files are checked too.
add_dependencies(build_identity_test kivo_identity_child kivo_build_identity)
