# Packaging: a Debian package of the two programs and their manual pages,
# made with CPack from the install rules (cmake/install.cmake, which must be
# included first).
#
#   cd build && cpack -G DEB      ->  build/kv-flashprogram_0.5.0_<arch>.deb
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kv-flashprogram")
# Debian versions carry three parts; the project gives major and minor.
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
endif()
set(CPACK_PACKAGE_VENDOR "kv_flashprogram developers")
set(CPACK_PACKAGE_CONTACT "kv_flashprogram developers <maintainers@kv-flashprogram.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "flash programmer for Korvalan Wi-Fi modules, with a module emulator")
set(CPACK_PACKAGE_DESCRIPTION
    "kv_flashprogram erases and programs the flash blocks (WLAN flash, APP flash 0
and APP flash 1) and user regions of a Korvalan Wi-Fi module over a serial
line or through the ZuvoServer debug server on TCP. kv_modsim emulates the
module and the debug server, so that the tool can be tried and tested
without hardware.")
# kv_gang runs the tool on many modules through GNU parallel and reads the
# runs' events with jq; the programs themselves need neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "parallel, jq")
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

# The Debian changelog, /usr/share/doc/kv-flashprogram/changelog.Debian.gz,
# from packaging/changelog, gzipped as Debian keeps it. It belongs to the
# package only: its own component, left out of a plain `cmake --install`
# (make install), and the package made of all components in one.
set(KV_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${KV_CHANGELOG} KV_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KV_CHANGELOG_TOP MATCHES "^${CPACK_DEBIAN_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(WARNING "packaging/changelog does not start with version ${CPACK_PACKAGE_VERSION}: "
                  "add an entry for it")
endif()
if(KV_GZIP)
  set(KV_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
  kv_gzip(${KV_CHANGELOG} ${KV_CHANGELOG_GZ})
  add_custom_target(kv_changelog ALL DEPENDS ${KV_CHANGELOG_GZ})
  install(FILES ${KV_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PACKAGE_NAME}
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

include(CPack)
