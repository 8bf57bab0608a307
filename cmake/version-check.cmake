# The test version_agrees: every version that the manual pages, the docs,
# the READMEs and the Debian changelog write by hand is the project's
# (cmake/version.cmake). They show the programs' output and the packages'
# names, so they keep the number as text; this finds the ones a new release
# forgot.
#
#   cmake -DKV_SOURCE_DIR=DIR -DKV_VERSION=X.Y -DKV_VERSION_FULL=X.Y.Z \
#         -P cmake/version-check.cmake
#
# What counts as a version, and which of the two it must be:
#   "kv_flashread 0.5", "kv_flashprogram Ver 0.5"    a program's banner: X.Y
#   "version": "0.5", \(dq0.5\(dq                     a record's field: X.Y
#   kv-flashprogram_0.5.0_amd64.deb, libkvflash.so.0.5.0    a file: X.Y.Z
#   the changelog's top entry, "kv-flashprogram (0.5.0)"    X.Y.Z
foreach(var KV_SOURCE_DIR KV_VERSION KV_VERSION_FULL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "version-check: ${var} is not given")
  endif()
endforeach()

# pattern;index of the version's group;the version it must be
set(kv_patterns
  "(kv_[a-z]+)( Ver)? ([0-9]+\\.[0-9]+(\\.[0-9]+)?)\;3\;${KV_VERSION}"
  "\"version\": ?\"([0-9.]+)\"\;1\;${KV_VERSION}"
  "\\\\\\(dq([0-9]+\\.[0-9]+)\\\\\\(dq\;1\;${KV_VERSION}"
  "(kv-flashprogram|libkvflash[0-9]+|libkvflash-dev|python3-kvflash)_([0-9.]+)_\;2\;${KV_VERSION_FULL}"
  "libkvflash\\.so\\.([0-9]+\\.[0-9]+\\.[0-9]+)\;1\;${KV_VERSION_FULL}")

file(GLOB kv_files ${KV_SOURCE_DIR}/man/*.1 ${KV_SOURCE_DIR}/docs/*.md
                   ${KV_SOURCE_DIR}/README.md ${KV_SOURCE_DIR}/python/README.md)
set(kv_wrong 0)
set(kv_seen 0)
foreach(file IN LISTS kv_files)
  file(RELATIVE_PATH name ${KV_SOURCE_DIR} ${file})
  # One list item a line, blank lines included, so that the numbers are
  # right: the characters that a CMake list treats specially go first
  # (no pattern uses them).
  file(READ ${file} content)
  string(REGEX REPLACE "[][;]" " " content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    foreach(entry IN LISTS kv_patterns)
      string(REPLACE "\;" ";" entry "${entry}")
      list(GET entry 0 pattern)
      list(GET entry 1 group)
      list(GET entry 2 expected)
      set(rest "${line}")
      while(rest MATCHES "${pattern}")
        set(found "${CMAKE_MATCH_${group}}")
        set(text "${CMAKE_MATCH_0}")
        math(EXPR kv_seen "${kv_seen} + 1")
        if(NOT found STREQUAL expected)
          message(SEND_ERROR "${name}:${number}: ${text}: the version is ${expected}")
          math(EXPR kv_wrong "${kv_wrong} + 1")
        endif()
        string(FIND "${rest}" "${text}" at)
        string(LENGTH "${text}" length)
        math(EXPR at "${at} + ${length}")
        string(SUBSTRING "${rest}" ${at} -1 rest)
      endwhile()
    endforeach()
  endforeach()
endforeach()

file(STRINGS ${KV_SOURCE_DIR}/packaging/changelog top LIMIT_COUNT 1)
math(EXPR kv_seen "${kv_seen} + 1")
if(NOT top MATCHES "^kv-flashprogram \\(${KV_VERSION_FULL}\\) ")
  message(SEND_ERROR "packaging/changelog:1: ${top}: the top entry must be version ${KV_VERSION_FULL}")
  math(EXPR kv_wrong "${kv_wrong} + 1")
endif()

if(kv_seen EQUAL 0)
  message(FATAL_ERROR "version-check: no version found in ${KV_SOURCE_DIR}'s pages and docs")
endif()
if(kv_wrong GREATER 0)
  message(FATAL_ERROR "version-check: ${kv_wrong} of ${kv_seen} versions are not ${KV_VERSION} (${KV_VERSION_FULL})")
endif()
message(STATUS "version-check: ${kv_seen} versions in the pages, the docs and the changelog are ${KV_VERSION} (${KV_VERSION_FULL})")
