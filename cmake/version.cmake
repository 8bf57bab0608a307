# The version, from one place: project(kv_flashprogram VERSION X.Y) in the
# top-level CMakeLists.txt. Everything else is written or checked from it:
#
#   kvflash_version.h        KVFLASH_VERSION_MAJOR/MINOR, which kvflash.h and
#                            the programs (runParams.h) use; installed
#   python/kvflash/_version.py  the Python package's __version__, which its
#                            pyproject.toml reads too
#   kvflash.pc, kvflashConfigVersion.cmake   (cmake/install.cmake)
#   the Debian packages' version X.Y.0       (cmake/package.cmake)
#   the manual pages, docs and packaging/changelog: checked by the test
#                            version_agrees (cmake/version-check.cmake)
#
# The fuzz targets (fuzz/, a project of its own) include this file too and
# read the version from the top-level CMakeLists.txt.
#
# Sets KV_VERSION (X.Y), KV_VERSION_FULL (X.Y.Z, Z = 0 when not given),
# KV_LIBRARY_SOVERSION and KV_VERSION_INCLUDE_DIR (the folder of
# kvflash_version.h, for the targets' include paths).
if(NOT PROJECT_NAME STREQUAL "kv_flashprogram")
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt" kv_project_line
       REGEX "^project\\(kv_flashprogram VERSION [0-9.]+")
  if(NOT kv_project_line MATCHES "VERSION ([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "no project(kv_flashprogram VERSION X.Y) in the top-level CMakeLists.txt")
  endif()
  set(PROJECT_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(PROJECT_VERSION_MINOR ${CMAKE_MATCH_2})
  set(PROJECT_VERSION_PATCH "")
endif()
set(KV_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(KV_VERSION_FULL ${KV_VERSION}.0)
else()
  set(KV_VERSION_FULL ${KV_VERSION}.${PROJECT_VERSION_PATCH})
endif()

# The SONAME policy: libkvflash.so.${KV_LIBRARY_SOVERSION}. Bump it on an
# incompatible change of the ABI only (a call removed or its arguments or
# meaning changed, a struct or enum value of kvflash.h changed), never for a
# new release as such: new calls and fixes keep it. The Debian package of
# the library is named after it (libkvflash0) and the release's version
# stays in the file's name (libkvflash.so.0.5.0).
set(KV_LIBRARY_SOVERSION 0)

set(KV_VERSION_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../include/kvflash_version.h.in
               ${KV_VERSION_INCLUDE_DIR}/kvflash_version.h @ONLY)

# The Python package's version goes into the source tree, since the package
# is installed from there (pip install ./python, make install); git ignores
# it. configure_file writes it only when it changes.
if(PROJECT_NAME STREQUAL "kv_flashprogram")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/python_version.py.in
                 ${CMAKE_CURRENT_LIST_DIR}/../python/kvflash/_version.py @ONLY)
endif()
