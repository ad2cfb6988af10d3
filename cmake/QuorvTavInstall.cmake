# Installation of the runtime as a host author expects from a C/C++ library:
# the shared library with its SONAME, the public header, a CMake package
# (find_package(QUORVTavRuntime CONFIG) -> QUORV::TavJITRuntime), a
# pkg-config file (quorv-tav-runtime), the licences, the user guides, and
# Debian packages through CPack. Internal static libraries, tests, benchmarks
# and examples are not installed.
#
# Two components, which are also the two Debian packages: Runtime (the
# versioned library) and Development (the header, the .so link, the CMake
# package, the pkg-config file and the guides). Each has its own
# documentation directory below share/doc, named after its package, with the
# licences of the code that this build carries (copyright) and a changelog.
#
# The build tree serves hosts as well, with the same CMake package and a
# pkg-config file of its own (both naming the build tree's files), besides
# add_subdirectory() with the target QUORV::TavJITRuntime.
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
set(QUORV_TAV_DEVELOPMENT_PACKAGE libquorvtavjitruntime-dev)

install(TARGETS QUORVTavJITRuntime EXPORT QUORVTavRuntimeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/quorv/TavRuntime.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorv COMPONENT Development)

install(EXPORT QUORVTavRuntimeTargets
  NAMESPACE QUORV::
  FILE QUORVTavRuntimeTargets.cmake
  DESTINATION ${QUORV_TAV_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
# The build tree's package: the same configuration file beside targets that
# name the library in the build tree and the header in the sources, so that
# find_package(QUORVTavRuntime) with CMAKE_PREFIX_PATH set to the build tree
# (or QUORVTavRuntime_DIR to its cmake/ directory) finds them.
export(EXPORT QUORVTavRuntimeTargets
  NAMESPACE QUORV::
  FILE ${PROJECT_BINARY_DIR}/cmake/QUORVTavRuntimeTargets.cmake)
# The CMake package and the pkg-config file say whether this build writes
# FST files, so that a host's build can tell before a run asks for one.
if(QUORV_LIBFST_ENABLED)
  set(QUORV_TAV_FST_ENABLED ON)
  set(QUORV_TAV_PC_FST yes)
else()
  set(QUORV_TAV_FST_ENABLED OFF)
  set(QUORV_TAV_PC_FST no)
endif()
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
  DESTINATION ${QUORV_TAV_CMAKE_PACKAGE_DIR}
  COMPONENT Development)

# The installed pkg-config file names the prefix that the files are
# installed under, as Debian's own files do, so that its prefix is /usr in
# the packages and P after cmake --install --prefix P. That prefix is known
# only when installing: the file is made then, from a template whose
# @CMAKE_INSTALL_PREFIX@ is left for that moment, and installed like any
# other (CPack installs with the packages' prefix and DESTDIR, below).
# Directories given as absolute paths are written as they are.
set(QUORV_TAV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(QUORV_TAV_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QUORV_TAV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QUORV_TAV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(QUORV_TAV_PC_TEMPLATES ${PROJECT_BINARY_DIR}/pkgconfig-templates)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorv-tav-runtime.pc.in
  ${QUORV_TAV_PC_TEMPLATES}/install.pc.in @ONLY)
set(QUORV_TAV_PC_INSTALLED
    ${PROJECT_BINARY_DIR}/pkgconfig-install/quorv-tav-runtime.pc)
install(CODE "configure_file(\"${QUORV_TAV_PC_TEMPLATES}/install.pc.in\"
  \"${QUORV_TAV_PC_INSTALLED}\" @ONLY)"
  COMPONENT Development)
install(FILES ${QUORV_TAV_PC_INSTALLED}
  DESTINATION ${QUORV_TAV_PC_DIR} COMPONENT Development)

# The build tree's pkg-config file, for hosts built against it: the
# library where the build puts it, the header in the sources.
set(QUORV_TAV_PC_PREFIX "${PROJECT_BINARY_DIR}")
set(QUORV_TAV_PC_LIBDIR "$<TARGET_FILE_DIR:QUORVTavJITRuntime>")
set(QUORV_TAV_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorv-tav-runtime.pc.in
  ${QUORV_TAV_PC_TEMPLATES}/build.pc.in @ONLY)
if(CMAKE_CONFIGURATION_TYPES)
  set(QUORV_TAV_PC_BUILD_FILE pkgconfig/$<CONFIG>/quorv-tav-runtime.pc)
else()
  set(QUORV_TAV_PC_BUILD_FILE pkgconfig/quorv-tav-runtime.pc)
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/${QUORV_TAV_PC_BUILD_FILE}
  INPUT ${QUORV_TAV_PC_TEMPLATES}/build.pc.in)

# The user documentation, in the development package: the README and the
# guides, in the places that keep their links to each other.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORV_TAV_DEVELOPMENT_PACKAGE}
  COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/docs/HostGuide.md
              ${PROJECT_SOURCE_DIR}/docs/ModelCompilerGuide.md
  DESTINATION
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORV_TAV_DEVELOPMENT_PACKAGE}/docs
  COMPONENT Development)

# The package names follow Debian's rule for libraries: the run-time package
# is named after the SONAME, so that two binary interfaces can be installed
# side by side; the development files have one package for all.
string(TOLOWER "libQUORVTavJITRuntime${QUORV_TAV_SOVERSION}"
       QUORV_TAV_RUNTIME_PACKAGE)
set(QUORV_TAV_PACKAGE_MAINTAINER
    "The QUORV TavRuntime developers <tavruntime@quorv.invalid>"
    CACHE STRING "Maintainer of the Debian packages: name <address>")

# copyright: the project's licence, then that of each third-party part that
# this build compiles or links into the library. LLVM Support is always
# linked in; the FST writer, its compressors and zlib come with FST output.
set(QUORV_TAV_NOTICES LLVM-Support)
if(QUORV_LIBFST_ENABLED)
  list(APPEND QUORV_TAV_NOTICES FST-writer LZ4 FastLZ zlib)
endif()
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QUORV_TAV_COPYRIGHT)
string(PREPEND QUORV_TAV_COPYRIGHT
  "libQUORVTavJITRuntime ${PROJECT_VERSION}\n\n")
string(APPEND QUORV_TAV_COPYRIGHT "
Third-party code in this build of the library
---------------------------------------------

The library carries code of the following parts, under their own licences.
")
foreach(notice IN LISTS QUORV_TAV_NOTICES)
  set(file ${PROJECT_SOURCE_DIR}/licenses/${notice}.txt)
  file(READ ${file} text)
  string(APPEND QUORV_TAV_COPYRIGHT "\n\n${text}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
    CMAKE_CONFIGURE_DEPENDS ${file})
endforeach()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
  CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
set(QUORV_TAV_DOC_STAGING ${PROJECT_BINARY_DIR}/doc)
file(CONFIGURE OUTPUT ${QUORV_TAV_DOC_STAGING}/copyright
  CONTENT "${QUORV_TAV_COPYRIGHT}")

# changelog.gz: Debian's changelog of a package without a Debian revision,
# compressed as Debian's tools do it (best compression, no name or time in
# the header). Its date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP QUORV_TAV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${QUORV_TAV_DOC_STAGING}/changelog CONTENT
"quorv-tav-runtime (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION} of libQUORVTavJITRuntime.

 -- ${QUORV_TAV_PACKAGE_MAINTAINER}  ${QUORV_TAV_CHANGELOG_DATE}
")
execute_process(
  COMMAND gzip -9 -n -c ${QUORV_TAV_DOC_STAGING}/changelog
  OUTPUT_FILE ${QUORV_TAV_DOC_STAGING}/changelog.gz
  RESULT_VARIABLE QUORV_TAV_GZIP_RESULT)
if(NOT QUORV_TAV_GZIP_RESULT EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()
# zlib is linked in on purpose, so that hosts need nothing more; Debian's
# lintian reports any embedded zlib unless the package says so.
if(QUORV_LIBFST_ENABLED)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/lintian-overrides CONTENT
"# zlib is linked in statically, so that hosts need nothing beyond the C and
# C++ run-time libraries; it is the libz.a of Debian's zlib1g-dev.
${QUORV_TAV_RUNTIME_PACKAGE}: embedded-library zlib *
")
  install(FILES ${PROJECT_BINARY_DIR}/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${QUORV_TAV_RUNTIME_PACKAGE} COMPONENT Runtime)
endif()
foreach(component Runtime Development)
  if(component STREQUAL Runtime)
    set(package ${QUORV_TAV_RUNTIME_PACKAGE})
  else()
    set(package ${QUORV_TAV_DEVELOPMENT_PACKAGE})
  endif()
  install(FILES ${QUORV_TAV_DOC_STAGING}/copyright
                ${QUORV_TAV_DOC_STAGING}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
endforeach()

# cpack -G DEB: the two packages, lintian-clean. Without dpkg-shlibdeps
# (package dpkg-dev) the dependencies are those of the Debian release this
# is built on. The libraries are stripped, as Debian ships them.
if(QUORV_TAV_TOP_LEVEL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quorv-tav-runtime)
  set(CPACK_PACKAGE_VENDOR QUORV)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "${QUORV_TAV_PACKAGE_MAINTAINER}")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # Installed with the packages' own prefix, /usr whatever the build's,
  # under DESTDIR, so that the pkg-config file made at install time names
  # that prefix and not CPack's staging directory.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE quorv-tav-runtime)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUORV_TAV_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"run-time support library of compiled cycle-based hardware models
libQUORVTavJITRuntime creates and steps instances of models compiled by
tavgen, prints their values and writes their traced signals to VCD files.")
  if(QUORV_LIBFST_ENABLED)
    string(APPEND CPACK_DEBIAN_RUNTIME_DESCRIPTION
           "\nThis build also writes FST files.")
  endif()
  # The package's library goes into the linker cache through Debian's
  # ldconfig trigger alone; the maintainer scripts that CPack makes to call
  # ldconfig are left out after it, and the Installed-Size it gets wrong is
  # counted again (QuorvTavDebFixup.cmake).
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/triggers
    CONTENT "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${PROJECT_BINARY_DIR}/debian/triggers)
  set(CPACK_POST_BUILD_SCRIPTS
      ${CMAKE_CURRENT_LIST_DIR}/QuorvTavDebFixup.cmake)
  find_program(QUORV_TAV_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(QUORV_TAV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
        "libc6 (>= 2.34), libgcc-s1, libstdc++6")
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QUORV_TAV_DEVELOPMENT_PACKAGE})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
      "${QUORV_TAV_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files of libQUORVTavJITRuntime
The C/C++ header quorv/TavRuntime.h, the link libQUORVTavJITRuntime.so, a
CMake package (find_package(QUORVTavRuntime CONFIG), target
QUORV::TavJITRuntime), a pkg-config file (quorv-tav-runtime) and the user
guides for hosts of models compiled by tavgen.")
  include(CPack)
endif()
