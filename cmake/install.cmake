# Install rules: the programs (and the gang script as kv_gang) into bin/,
# their manual pages into share/man/man1/, the JSON Schemas of the run
# record and the events into share/kv_flashprogram/schema/, the production
# guide into the documentation folder, and libkvflash with its header,
# pkg-config file, CMake package and Python package. Included by the
# top-level CMakeLists.txt after every target is defined, so that it can
# see whether the emulator is part of this build.
#
#   cmake --install build --prefix /usr/local      (DESTDIR is honoured)
#
# The folders are GNUInstallDirs': configured with the prefix /usr on
# Debian (as `make package` does), the library goes to lib/<triplet>/, the
# multiarch folder; with any other prefix (/usr/local, the default) to lib/.
#
# The manual pages are installed gzipped, as Debian and most distributions
# keep them, when gzip is on the build machine, and plain otherwise; man
# reads both.

include(GNUInstallDirs)
# The documentation folder is named after the Debian package, so that the
# package's own files (changelog.gz) and the guide share one folder; a
# -DCMAKE_INSTALL_DOCDIR=... given to cmake still wins.
if(CMAKE_INSTALL_DOCDIR STREQUAL "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kv-flashprogram)
  GNUInstallDirs_get_absolute_install_dir(CMAKE_INSTALL_FULL_DOCDIR CMAKE_INSTALL_DOCDIR DOCDIR)
endif()

# ---- The programs and their manual pages ----
install(TARGETS kv_flashprogram kv_flashread RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The gang script, as users call it: kv_gang (it needs GNU parallel and jq,
# which the package recommends).
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/gang.sh DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME kv_gang)
set(KV_MANPAGES ${CMAKE_CURRENT_SOURCE_DIR}/man/kv_flashprogram.1
                ${CMAKE_CURRENT_SOURCE_DIR}/man/kv_flashread.1
                ${CMAKE_CURRENT_SOURCE_DIR}/man/kv_gang.1)

# Some builds leave the emulator out (its directory missing or switched off).
if(TARGET kv_modsim)
  install(TARGETS kv_modsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND KV_MANPAGES ${CMAKE_CURRENT_SOURCE_DIR}/man/kv_modsim.1)
endif()

# ---- Data and documentation ----
# The JSON Schemas that the run record (--log) and the events (--json)
# follow, for the tools that check logs (kv_logcheck reads them from
# here) and for users; the production guide beside the package's changelog.
set(KV_INSTALL_SCHEMADIR ${CMAKE_INSTALL_DATADIR}/kv_flashprogram/schema)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/schema/run-record.schema.json
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/schema/events.schema.json
        DESTINATION ${KV_INSTALL_SCHEMADIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/PRODUCTION.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(KV_GZIP gzip)
# kv_gzip(SOURCE OUTPUT): a build rule that writes SOURCE gzipped to OUTPUT.
# -n leaves the name and time stamp out of the archive, so that the same
# file always gives the same bytes (reproducible packages).
function(kv_gzip source output)
  get_filename_component(dir ${output} DIRECTORY)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${KV_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
endfunction()
if(KV_GZIP)
  set(KV_MAN_OUTPUTS)
  foreach(page IN LISTS KV_MANPAGES)
    get_filename_component(name ${page} NAME)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
    kv_gzip(${page} ${out})
    list(APPEND KV_MAN_OUTPUTS ${out})
  endforeach()
  add_custom_target(kv_manpages ALL DEPENDS ${KV_MAN_OUTPUTS})
  install(FILES ${KV_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${KV_MANPAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- libkvflash: the library, its headers, pkg-config file and CMake package ----
# Components, so that the Debian packaging can split them as Debian does
# (cmake/package.cmake): `lib` the shared library (on Windows the DLL, in
# bin/), `dev` the headers, the link-time name (libkvflash.so, or the import
# library), kvflash.pc and the CMake package; `python` the kvflash package.
# A plain `cmake --install` (make install) installs them all.
set_target_properties(kvflash_shared PROPERTIES EXPORT_NAME kvflash)
install(TARGETS kvflash_shared EXPORT kvflashTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/kvflash.h
              ${KV_VERSION_INCLUDE_DIR}/kvflash_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# kvflash.pc is written when it is installed, with the prefix of that
# install: `cmake --install --prefix DIR` and the package (prefix /usr)
# each get paths that are right for them. DESTDIR only stages, as it
# should: the paths stay those of the final place.
install(CODE "
  set(KV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KV_PC_VERSION \"${KV_VERSION_FULL}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/kvflash.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/kvflash.pc\" @ONLY)
  file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/kvflash.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT dev)

# The CMake package, for find_package(kvflash) beside pkg-config: the
# imported target kvflash::kvflash (the shared library and the include
# folder). Its paths are relative to where it lies, so that it is right
# below any prefix. A newer release with the same major version is taken
# for an older one asked for; the SONAME says whether programs built
# against one run with the other.
include(CMakePackageConfigHelpers)
set(KV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvflash)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kvflashConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/cmake/kvflashConfig.cmake
  INSTALL_DESTINATION ${KV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/cmake/kvflashConfigVersion.cmake
  VERSION ${KV_VERSION_FULL} COMPATIBILITY SameMajorVersion)
install(EXPORT kvflashTargets NAMESPACE kvflash:: DESTINATION ${KV_INSTALL_CMAKEDIR}
        COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cmake/kvflashConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/cmake/kvflashConfigVersion.cmake
        DESTINATION ${KV_INSTALL_CMAKEDIR} COMPONENT dev)

# ---- The Python package ----
# The Python package goes where Debian's python3 looks for it: below the
# prefix /usr (the package) in lib/python3/dist-packages, shared by every
# Python 3 version; below any other prefix (/usr/local) in
# lib/python3.X/dist-packages for the build machine's python3, as
# Debian's site path has it. The choice follows the prefix of the install
# itself, not the one configured. Not on Windows, where the library is a
# DLL and Python finds packages its own way.
if(NOT WIN32)
  find_program(KV_INSTALL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KV_INSTALL_PYTHON3 python3)
  set(KV_PYTHON_LOCAL_DIR lib/python3/dist-packages)
  if(KV_INSTALL_PYTHON3)
    execute_process(
      COMMAND ${KV_INSTALL_PYTHON3} -c "import sys; print('%d.%d' % sys.version_info[:2])"
      OUTPUT_VARIABLE kv_python_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(kv_python_version)
      set(KV_PYTHON_LOCAL_DIR lib/python${kv_python_version}/dist-packages)
    endif()
  endif()
  set(KV_PYTHON_LOCAL_DIR ${KV_PYTHON_LOCAL_DIR} CACHE STRING
      "Where make install puts the Python package below a prefix other than /usr")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(kv_python_dir lib/python3/dist-packages)
    else()
      set(kv_python_dir \"${KV_PYTHON_LOCAL_DIR}\")
    endif()
    # The whole tree, subpackages included, with the generated _version.py.
    file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/python/kvflash\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${kv_python_dir}\"
         PATTERN __pycache__ EXCLUDE PATTERN \"*.pyc\" EXCLUDE)
  " COMPONENT python)
endif()

# The programs written in Python go with the Python package, whose
# dependencies they need: kv_logcheck (checks a run log's records and their
# chain; it finds the schemas in ${CMAKE_INSTALL_DATADIR}/kv_flashprogram/schema
# below the same prefix) and kv_station (a production station), their
# launchers and their pages.
if(NOT WIN32)
  foreach(program kv_logcheck kv_station)
    install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/${program}
            DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT python)
    if(KV_GZIP)
      set(page ${CMAKE_CURRENT_BINARY_DIR}/man-python/${program}.1.gz)
      kv_gzip(${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.1 ${page})
      list(APPEND KV_PYTHON_MAN_OUTPUTS ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT python)
    else()
      install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.1
              DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT python)
    endif()
  endforeach()
  if(KV_GZIP)
    add_custom_target(kv_manpages_python ALL DEPENDS ${KV_PYTHON_MAN_OUTPUTS})
  endif()
endif()
