# Installation of the runtime as a host author expects from a C/C++ library:
# the shared library with its SONAME, the public header, a CMake package
# (find_package(QUORVTavRuntime CONFIG) -> QUORV::TavJITRuntime), a
# pkg-config file (quorv-tav-runtime), and a Debian package through CPack.
# Internal static libraries, tests, benchmarks and examples are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# While the major version is 0 every minor release may change the binary
# interface, so the SONAME carries major.minor (libQUORVTavJITRuntime.so.0.1).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QUORV_TAV_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(QUORV_TAV_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(QUORVTavJITRuntime PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${QUORV_TAV_SOVERSION}
  EXPORT_NAME TavJITRuntime)

set(QUORV_TAV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QUORVTavRuntime)

install(TARGETS QUORVTavJITRuntime EXPORT QUORVTavRuntimeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorv/TavRuntime.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorv)

install(EXPORT QUORVTavRuntimeTargets
  NAMESPACE QUORV::
  FILE QUORVTavRuntimeTargets.cmake
  DESTINATION ${QUORV_TAV_CMAKE_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/QUORVTavRuntimeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/QUORVTavRuntimeConfig.cmake
  INSTALL_DESTINATION ${QUORV_TAV_CMAKE_PACKAGE_DIR})
# The same minor version promise as the SONAME.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/QUORVTavRuntimeConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/QUORVTavRuntimeConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/QUORVTavRuntimeConfigVersion.cmake
  DESTINATION ${QUORV_TAV_CMAKE_PACKAGE_DIR})

# The pkg-config file names absolute directories, and the prefix is only
# known at install time (cmake --install --prefix, CPack's staging), so it is
# written then. Each prefix gets its own copy in the build tree: an install
# test and a package build may run at the same time.
install(CODE "
  set(QUORV_TAV_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/quorv-tav-runtime.pc.in\")
  set(QUORV_TAV_PC_STAGING \"${PROJECT_BINARY_DIR}/pkgconfig\")
  set(QUORV_TAV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUORV_TAV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUORV_TAV_PC_VERSION \"${PROJECT_VERSION}\")")
install(CODE [[
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${QUORV_TAV_PC_${dir}}")
      set(QUORV_TAV_PC_${dir} "\${prefix}/${QUORV_TAV_PC_${dir}}")
    endif()
  endforeach()
  set(QUORV_TAV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  string(MD5 key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  configure_file("${QUORV_TAV_PC_TEMPLATE}"
                 "${QUORV_TAV_PC_STAGING}/${key}/quorv-tav-runtime.pc" @ONLY)
  string(REPLACE "\${prefix}" "${CMAKE_INSTALL_PREFIX}" pcdir
                 "${QUORV_TAV_PC_LIBDIR}/pkgconfig")
  file(INSTALL DESTINATION "${pcdir}" TYPE FILE
       FILES "${QUORV_TAV_PC_STAGING}/${key}/quorv-tav-runtime.pc")
]])

# cpack -G DEB: one package with the library and everything needed to build
# against it. Without dpkg-shlibdeps (package dpkg-dev) the dependencies are
# those of the Debian release this is built on.
if(QUORV_TAV_TOP_LEVEL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quorv-tav-runtime)
  set(CPACK_PACKAGE_VENDOR QUORV)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Run-time support library of compiled cycle-based hardware models")
  set(CPACK_PACKAGE_DESCRIPTION
      "libQUORVTavJITRuntime.so creates and steps instances of models compiled by tavgen, prints their values and writes their traced signals to VCD files. Includes the C/C++ header, a CMake package and a pkg-config file.")
  set(CPACK_PACKAGE_CONTACT "QUORV developers <quorv@localhost>")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  find_program(QUORV_TAV_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(QUORV_TAV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libstdc++6")
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  include(CPack)
endif()
