# What `cmake --install` lays down: the public headers, the shared library with its SONAME links, a CMake
# package (imported target VantorFactorNative::VantorFactorNative) and a pkg-config file. The static
# internals, tests, benchmarks and examples stay in the build tree.
include(CMakePackageConfigHelpers)

set(VN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VantorFactorNative)

install(TARGETS vantor_factor EXPORT VantorFactorNativeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development COMPONENT Runtime)
install(FILES include/vantor_factor.h include/vantor_arrow_abi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT VantorFactorNativeTargets NAMESPACE VantorFactorNative::
  FILE VantorFactorNativeTargets.cmake DESTINATION ${VN_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(cmake/VantorFactorNativeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VantorFactorNativeConfig.cmake INSTALL_DESTINATION ${VN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VantorFactorNativeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantorFactorNativeConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/VantorFactorNativeConfigVersion.cmake
  DESTINATION ${VN_CMAKE_DIR} COMPONENT Development)

# The prefix is taken relative to the .pc file, so `cmake --install --prefix DIR` needs no reconfigure.
file(RELATIVE_PATH VN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VN_PC_TO_PREFIX "${VN_PC_TO_PREFIX}")
set(VN_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(VN_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
configure_file(cmake/VantorFactorNative.pc.in ${CMAKE_CURRENT_BINARY_DIR}/VantorFactorNative.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantorFactorNative.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
