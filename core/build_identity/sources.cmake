target_sources(kivo_core PRIVATE build_identity/build_identity.cpp)
# Whether this is a release build; see KIVO_RELEASE in the top-level CMakeLists.txt.
set_property(SOURCE build_identity/build_identity.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             KIVO_RELEASE_BUILD=$<BOOL:${KIVO_RELEASE}>)
