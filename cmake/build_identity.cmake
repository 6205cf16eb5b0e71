# The build identity file "assets/build-identity.json" beside every packaged program.
#
#   version             the program version, read from core/build_identity/build_identity.h
#   build_id            the source revision: the commit id of the checkout, with ".modified" when
#                       tracked build sources differ from it; "unbuilt-no-revision" outside a checkout
#   source_fingerprint  SHA-256 of the listing "<sha256>  <relative path>\n" of every file of the
#                       build's sources (CMakeLists.txt, CMakePresets.json, cmake/, common/,
#                       platform/, core/, tools/, updater/), sorted by path in byte order; the same
#                       as `find ... -type f | LC_ALL=C sort | xargs sha256sum | sha256sum`
#   build_type          "release" when KIVO_RELEASE is on, otherwise "development"
#
# Whether a program counts as the packaged release (`frozen`) is decided by KIVO_RELEASE, a
# compile-time option that the release presets turn on, together with the presence of this file
# beside it: test programs of a release build have none and stay development runs.
#
# Programs call kivo_package_identity(target); the top level then calls kivo_build_identity_target()
# once, which makes a target that rewrites the file in every build (only when its bytes change).

define_property(GLOBAL PROPERTY KIVO_PACKAGED_PROGRAMS BRIEF_DOCS "programs that carry a build identity file"
                FULL_DOCS "see cmake/build_identity.cmake")

function(kivo_package_identity target)
  set_property(GLOBAL APPEND PROPERTY KIVO_PACKAGED_PROGRAMS ${target})
  add_dependencies(${target} kivo_build_identity)
endfunction()

function(kivo_build_identity_target)
  get_property(programs GLOBAL PROPERTY KIVO_PACKAGED_PROGRAMS)
  set(outputs "")
  foreach(program ${programs})
    string(APPEND outputs "|$<TARGET_FILE_DIR:${program}>/assets/build-identity.json")
  endforeach()
  if(KIVO_RELEASE)
    set(build_type release)
  else()
    set(build_type development)
  endif()
  find_package(Git QUIET)
  add_custom_target(kivo_build_identity ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE}
            -DBUILD_TYPE=${build_type} "-DOUTPUTS=${outputs}"
            -P ${PROJECT_SOURCE_DIR}/cmake/write_build_identity.cmake
    COMMENT "Writing the build identity files"
    VERBATIM)
endfunction()
