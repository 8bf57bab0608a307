# Install rules: the programs (and the gang script as kv_gang) into bin/
# and their manual pages into
# share/man/man1/. Included by the top-level CMakeLists.txt after every
# target is defined, so that it can see whether the emulator is part of
# this build.
#
#   cmake --install build --prefix /usr/local      (DESTDIR is honoured)
#
# The manual pages are installed gzipped, as Debian and most distributions
# keep them, when gzip is on the build machine, and plain otherwise; man
# reads both.
include(GNUInstallDirs)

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
