# What `cmake --install` lays out is what an integrator receives, and CPack packs the same tree as
# the SDK archive (kivo-sdk-VERSION-linux-x64.tar.gz, kivo-sdk-VERSION-windows-x64.zip):
#
#   include/kivo.h kivo.hpp             the C interface and its header-only C++ wrapper
#   lib/libkivo.so.M.m.p (+ soname)     Linux; Windows: bin/kivo.dll and lib/libkivo.dll.a, and
#                                       lib/libkivo.delay.a to load the DLL on the first call
#   bin/kivo bin/kivo-updater           the programs (the updater ships in every release)
#   bin/assets, lib/assets              the build identity beside the programs and the library
#   lib/cmake/kivo/                     find_package(kivo CONFIG): the target kivo::kivo
#   lib/pkgconfig/kivo.pc               Linux only
#   share/kivo/examples/                the examples, buildable from this tree alone
#
# The tree is relocatable: the CMake package and the pkg-config file find everything relative to
# where they lie, so an unpacked archive works from any folder.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIVO_SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivo)

install(TARGETS kivo_shared EXPORT kivoTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk NAMELINK_COMPONENT sdk
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/include/kivo.h ${PROJECT_SOURCE_DIR}/include/kivo.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
if(WIN32)
  # The import library that loads kivo.dll on the first call, for a program whose release keeps
  # the DLL in _internal/ (the target kivo::kivo_delayed).
  install(FILES ${CMAKE_BINARY_DIR}/capi/libkivo.delay.a DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
endif()

# The programs an integrator runs or ships. The setup program's stub sits beside the kivo tool,
# where `kivo pack-setup` looks for it.
set(KIVO_SDK_PROGRAMS kivo kivo-updater kivo-setup)
install(TARGETS ${KIVO_SDK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk)

# A program or library reports itself as the packaged release only with its identity file beside
# it, so the file goes wherever they go.
install(FILES $<TARGET_FILE_DIR:kivo>/assets/build-identity.json
        DESTINATION ${CMAKE_INSTALL_BINDIR}/assets COMPONENT sdk)
if(NOT WIN32)
  install(FILES $<TARGET_FILE_DIR:kivo_shared>/assets/build-identity.json
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/assets COMPONENT sdk)
endif()

install(EXPORT kivoTargets NAMESPACE kivo:: DESTINATION ${KIVO_SDK_CMAKE_DIR} COMPONENT sdk)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/sdk/kivoConfig.cmake
                              INSTALL_DESTINATION ${KIVO_SDK_CMAKE_DIR} PATH_VARS CMAKE_INSTALL_BINDIR)
# Within one major version the interface only grows, so any newer minor serves an older request.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/kivoConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/kivoConfig.cmake ${CMAKE_BINARY_DIR}/sdk/kivoConfigVersion.cmake
        DESTINATION ${KIVO_SDK_CMAKE_DIR} COMPONENT sdk)

if(NOT WIN32)
  # The prefix as seen from the pkg-config file, so that the file names no absolute folder.
  file(RELATIVE_PATH KIVO_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" KIVO_PC_PREFIX "${KIVO_PC_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kivo.pc.in ${CMAKE_BINARY_DIR}/sdk/kivo.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/sdk/kivo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kivo/examples
        COMPONENT sdk)

if(WIN32)
  set(KIVO_SDK_SYSTEM windows-x64)
  set(CPACK_GENERATOR ZIP)
else()
  set(KIVO_SDK_SYSTEM linux-x64)
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_NAME kivo-sdk)
set(CPACK_PACKAGE_VENDOR kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kivo-sdk-${PROJECT_VERSION}-${KIVO_SDK_SYSTEM})
set(CPACK_COMPONENTS_ALL sdk)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};kivo;sdk;/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/sdk)
include(CPack)
