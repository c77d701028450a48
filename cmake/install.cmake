# What `cmake --install` puts under the prefix, in two components:
#   command      bin/vrel and the licence texts (share/doc/vrel)
#   development  the library (lib/libvrel.a), its public headers (include/vrel/) and the CMake
#                package (lib/cmake/vrel/), so that find_package(vrel) gives vrel::vrel
# Without --component both are installed.
include(CMakePackageConfigHelpers)

set(vrel_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vrel)

install(TARGETS vrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
# The licence texts of what the command has inside (packaging/licenses/README.txt lists them);
# the MinGW-w64 runtime's only in a Windows build.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command)
if(WIN32)
  set(vrel_other_system_licenses "")
else()
  set(vrel_other_system_licenses PATTERN windows EXCLUDE)
endif()
install(DIRECTORY packaging/licenses/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses
  COMPONENT command ${vrel_other_system_licenses})
install(FILES third_party/cpp-httplib/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses
  RENAME cpp-httplib.txt COMPONENT command)

install(TARGETS vrelcore EXPORT vrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY include/vrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT vrelTargets NAMESPACE vrel:: DESTINATION ${vrel_package_dir}
  COMPONENT development)
configure_package_config_file(cmake/vrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vrelConfig.cmake INSTALL_DESTINATION ${vrel_package_dir})
# 0.x: a minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vrelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vrelConfigVersion.cmake
  DESTINATION ${vrel_package_dir} COMPONENT development)
