# Packaging: Debian packages made with CPack from the install rules
# (cmake/install.cmake, which must be included first), split as Debian
# splits a program with a library:
#
#   kv-flashprogram   the programs, the emulator, their manual pages, the
#                     JSON Schemas and the production guide
#   libkvflash0       the shared library (libkvflash.so.0, the run time);
#                     named after its SONAME (KV_LIBRARY_SOVERSION)
#   libkvflash-dev    the headers, libkvflash.so, kvflash.pc and the CMake
#                     package (to build against)
#   python3-kvflash   the Python package (architecture all: pure Python)
#
# The programs link the engine statically and need none of the others.
# The build must be configured with the prefix /usr, so that GNUInstallDirs
# puts the library into Debian's multiarch folder /usr/lib/<triplet>/; `make
# package` does that in build-package/:
#
#   make package        ->  build-package/kv-flashprogram_<version>_<arch>.deb,
#                           libkvflash0_<version>_<arch>.deb, ...
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kv-flashprogram")
# The project's version with three parts (cmake/version.cmake): X.Y.0. No
# Debian revision: the packages are native, made by the project itself.
set(CPACK_PACKAGE_VERSION "${KV_VERSION_FULL}")
set(CPACK_PACKAGE_VENDOR "kv_flashprogram developers")
set(CPACK_PACKAGE_CONTACT "kv_flashprogram developers <maintainers@kv-flashprogram.invalid>")
set(KV_DEB_SUMMARY
    "flash programmer for Korvalan Wi-Fi modules, with a module emulator")
set(CPACK_PACKAGE_DESCRIPTION
    "kv_flashprogram erases and programs the flash blocks (WLAN flash, APP flash 0
and APP flash 1) and user regions of a Korvalan Wi-Fi module over a serial
line or through the ZuvoServer debug server on TCP. kv_modsim emulates the
module and the debug server, so that the tool can be tried and tested
without hardware.")
# kv_gang runs the tool on many modules through GNU parallel and reads the
# runs' events with jq; the programs themselves need neither.
# (The programs' package only: a package-wide value would go to all four.)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "parallel, jq")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME "kv-flashprogram")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The dependencies come from the libraries the programs link when
# dpkg-shlibdeps (package dpkg-dev) is there to compute them; otherwise the
# C and C++ runtimes that every build of the programs needs.
find_program(KV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# The Debian changelog, /usr/share/doc/PACKAGE/changelog.gz in each package
# (the name of a native package's changelog), from packaging/changelog (the
# source's changelog, which all four share, as Debian's binary packages of
# one source do), gzipped as Debian keeps it. It belongs to the packages
# only: components of their own, left out of a plain `cmake --install`
# (make install). Its top entry must be this version: the test
# version_agrees and scripts/package-check.sh fail otherwise.
set(KV_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${KV_CHANGELOG} KV_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KV_CHANGELOG_TOP MATCHES "^${CPACK_DEBIAN_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(WARNING "packaging/changelog does not start with version ${CPACK_PACKAGE_VERSION}: "
                  "add an entry for it")
endif()

# group:package:its component:its changelog's component
set(KV_DEB_LIB_PACKAGE libkvflash${KV_LIBRARY_SOVERSION})
set(KV_DEB_PACKAGES
  TOOLS:kv-flashprogram:Unspecified:debian
  LIB:${KV_DEB_LIB_PACKAGE}:lib:debian_lib
  DEV:libkvflash-dev:dev:debian_dev
  PYTHON:python3-kvflash:python:debian_python)
if(KV_GZIP)
  set(KV_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
  kv_gzip(${KV_CHANGELOG} ${KV_CHANGELOG_GZ})
  add_custom_target(kv_changelog ALL DEPENDS ${KV_CHANGELOG_GZ})
endif()
set(CPACK_COMPONENTS_ALL)
foreach(line IN LISTS KV_DEB_PACKAGES)
  string(REPLACE ":" ";" entry ${line})
  list(GET entry 0 group)
  list(GET entry 1 package)
  list(GET entry 2 component)
  list(GET entry 3 changelog)
  if(KV_GZIP)
    install(FILES ${KV_CHANGELOG_GZ}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${changelog} EXCLUDE_FROM_ALL)
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${component} ${changelog})
  string(TOUPPER ${component} upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${group})
  string(TOUPPER ${changelog} upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${group})
  set(CPACK_DEBIAN_${group}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${group}_FILE_NAME DEB-DEFAULT)
endforeach()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

set(KV_DEB_EXACT "(= ${CPACK_PACKAGE_VERSION})")
# Each package's description begins with its own summary line; CPack would
# put one CPACK_PACKAGE_DESCRIPTION_SUMMARY before all four, so that one is
# left at CPack's default, which it does not prepend.
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "${KV_DEB_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "Korvalan Wi-Fi module flash programming library
libkvflash is the engine of kv_flashprogram and kv_flashread as a C library:
it erases, programs, verifies and reads back the flash of a Korvalan Wi-Fi
module over a serial line or through the ZuvoServer debug server, with the
same bytes on the wire as the programs.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KV_DEB_LIB_PACKAGE} ${KV_DEB_EXACT}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Korvalan Wi-Fi module flash programming library (development files)
The headers kvflash.h and kvflash_version.h, the link-time library, the
pkg-config file and the CMake package (find_package(kvflash)) of
libkvflash.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE "all")
# kv_logcheck checks records against the schemas that kv-flashprogram
# installs, with python3-jsonschema.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${KV_DEB_LIB_PACKAGE} ${KV_DEB_EXACT}, kv-flashprogram ${KV_DEB_EXACT}, python3, python3-jsonschema")
# kv_station's pool on PostgreSQL needs psycopg2; SQLite is in python3.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-psycopg2")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Korvalan Wi-Fi module flash programming (Python 3)
The Python package kvflash: erase, program, verify and read back the flash
of a Korvalan Wi-Fi module through libkvflash (ctypes), for production-test
scripts.")
# The library's package, as Debian's policy has it: a shlibs file (other
# packages' dpkg-shlibdeps find it) and the ldconfig trigger instead of
# maintainer scripts that call ldconfig. CPack writes such scripts for any
# shared library below /usr/lib when it looks at the package's files for
# dpkg-shlibdeps or for a shlibs file; so this package is left out of
# both, and its own dependencies come from dpkg-shlibdeps run on the built
# library when cpack starts (cmake/cpack-project.cmake).
set(KV_DEB_LIB_CONTROL ${CMAKE_CURRENT_BINARY_DIR}/packaging/lib-control)
file(WRITE ${KV_DEB_LIB_CONTROL}/shlibs
     "libkvflash ${KV_LIBRARY_SOVERSION} ${KV_DEB_LIB_PACKAGE} (>= ${CPACK_PACKAGE_VERSION})\n")
file(WRITE ${KV_DEB_LIB_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${KV_DEB_LIB_CONTROL}/shlibs ${KV_DEB_LIB_CONTROL}/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/library-path.txt
     CONTENT "$<TARGET_FILE:kvflash_shared>")
set(CPACK_KV_LIBRARY_PATH_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/library-path.txt)
set(CPACK_KV_SHLIBDEPS_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging/shlibdeps)
set(CPACK_KV_DPKG_SHLIBDEPS "${KV_DPKG_SHLIBDEPS}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-project.cmake)

include(CPack)

# The versions written by hand (manual pages, docs, changelog) against the
# project's (cmake/version-check.cmake).
if(KV_BUILD_TESTS)
  add_test(NAME version_agrees
           COMMAND ${CMAKE_COMMAND} -DKV_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                   -DKV_VERSION=${KV_VERSION} -DKV_VERSION_FULL=${KV_VERSION_FULL}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/version-check.cmake)
endif()
