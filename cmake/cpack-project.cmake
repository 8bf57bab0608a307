# Read by cpack before it builds the packages (CPACK_PROJECT_CONFIG_FILE,
# set in cmake/package.cmake): the dependencies of the library's package,
# which CPack is not asked to find (so that it writes no ldconfig scripts
# for it), from dpkg-shlibdeps run on the library that the build made.
# Without dpkg-shlibdeps, the C and C++ runtimes that every build needs.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT CPACK_KV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  return()
endif()
file(READ "${CPACK_KV_LIBRARY_PATH_FILE}" kv_library)
# dpkg-shlibdeps wants a debian/control in the folder it runs in, whatever
# it holds.
file(MAKE_DIRECTORY "${CPACK_KV_SHLIBDEPS_DIR}/debian")
file(WRITE "${CPACK_KV_SHLIBDEPS_DIR}/debian/control" "")
execute_process(
  COMMAND "${CPACK_KV_DPKG_SHLIBDEPS}" -O "${kv_library}"
  WORKING_DIRECTORY "${CPACK_KV_SHLIBDEPS_DIR}"
  OUTPUT_VARIABLE kv_shlibdeps ERROR_VARIABLE kv_shlibdeps_error
  RESULT_VARIABLE kv_status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT kv_status EQUAL 0 OR NOT kv_shlibdeps MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps -O ${kv_library} failed: ${kv_shlibdeps_error}")
endif()
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
