# sfxstub's CMake package: find_package(sfxstub CONFIG REQUIRED) gives
#
#   sfxstub::sfxpack       the packaging tool, an imported executable that
#                          runs on the build host (sfxpack, or sfxpack.exe
#                          on Windows); SFXSTUB_SFXPACK is its path
#   SFXSTUB_STUB           the stub, share/sfxstub/sfxstub.exe of the
#                          Windows build
#   SFXSTUB_KEYS           the fingerprints of the stub's four public keys,
#                          slots 0;1;2;3, as sfxpack --version prints them
#   sfxstub_VERSION        the version of both
#   sfxstub_add_setup()    a target that makes one signed setup
#   SFXSTUB_CPACK_SCRIPT   the script for CPack's External generator
#
# The tool comes from the build that runs on the host (the native build on
# Linux), the stub from the Windows build. Installed into one prefix, the
# two are found together. Installed apart, the build that find_package
# finds names the other one's prefix through a hint:
#   SFXSTUB_WINDOWS_PREFIX  where the Windows build is installed
#   SFXSTUB_NATIVE_PREFIX   where the native build is installed
# The two must come from the same version built with the same key table:
# otherwise the stub refuses what the tool builds and calls good. The
# package runs `sfxpack --version` and compares its version and key
# fingerprints with those the stub's build wrote down, and refuses a pair
# that differs.

get_filename_component(_sfxstub_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

set(SFXSTUB_WINDOWS_PREFIX "" CACHE PATH
  "The prefix of sfxstub's installed Windows build (empty: where find_package found sfxstub)")
set(SFXSTUB_NATIVE_PREFIX "" CACHE PATH
  "The prefix of sfxstub's installed native build (empty: where find_package found sfxstub)")

# One build's part: PREFIX and FILE name the prefix and its part file.
macro(_sfxstub_find_part kind hint)
  if(${hint})
    get_filename_component(_sfxstub_${kind}_prefix "${${hint}}" ABSOLUTE)
  else()
    set(_sfxstub_${kind}_prefix "${_sfxstub_prefix}")
  endif()
  set(_sfxstub_${kind}_part "${_sfxstub_${kind}_prefix}/share/sfxstub/cmake/sfxstub-${kind}.cmake")
endmacro()

macro(_sfxstub_refuse)
  string(CONCAT sfxstub_NOT_FOUND_MESSAGE ${ARGN})
  set(sfxstub_FOUND FALSE)
  return()
endmacro()

_sfxstub_find_part(win32 SFXSTUB_WINDOWS_PREFIX)
if(CMAKE_HOST_WIN32)
  set(_sfxstub_host win32)
else()
  set(_sfxstub_host native)
  _sfxstub_find_part(native SFXSTUB_NATIVE_PREFIX)
endif()
foreach(_sfxstub_kind win32 ${_sfxstub_host})
  if(_sfxstub_kind STREQUAL "win32")
    set(_sfxstub_what "the stub (sfxstub's Windows build, `cmake --install build/win32`)")
    set(_sfxstub_hint SFXSTUB_WINDOWS_PREFIX)
  else()
    set(_sfxstub_what "the packaging tool (sfxstub's native build, `cmake --install build/native`)")
    set(_sfxstub_hint SFXSTUB_NATIVE_PREFIX)
  endif()
  if(NOT EXISTS "${_sfxstub_${_sfxstub_kind}_part}")
    _sfxstub_refuse("found no ${_sfxstub_what} in ${_sfxstub_${_sfxstub_kind}_prefix}: "
      "install it into that prefix, or set ${_sfxstub_hint} to the prefix that holds it")
  endif()
  include("${_sfxstub_${_sfxstub_kind}_part}")
endforeach()

set(SFXSTUB_STUB "${_sfxstub_win32_prefix}/${_sfxstub_win32_stub}")
set(SFXSTUB_KEYS "${_sfxstub_win32_keys}")
set(SFXSTUB_REQUIRES_SIGNATURE ${_sfxstub_win32_requires_signature})
set(SFXSTUB_SFXPACK "${_sfxstub_${_sfxstub_host}_prefix}/${_sfxstub_${_sfxstub_host}_tool}")
foreach(_sfxstub_file SFXSTUB_STUB SFXSTUB_SFXPACK)
  if(NOT EXISTS "${${_sfxstub_file}}")
    _sfxstub_refuse("${${_sfxstub_file}} is missing, although its build's part of the package is "
      "installed: install that build again")
  endif()
endforeach()

# The pair: the tool's own word on its version and key table, against what
# the stub's build wrote down.
execute_process(COMMAND "${SFXSTUB_SFXPACK}" --version
  OUTPUT_VARIABLE _sfxstub_out ERROR_VARIABLE _sfxstub_err RESULT_VARIABLE _sfxstub_rc)
if(NOT _sfxstub_rc EQUAL 0 OR NOT _sfxstub_out MATCHES "^sfxpack ([^\n]+)\n")
  _sfxstub_refuse("${SFXSTUB_SFXPACK} --version failed (${_sfxstub_rc}): ${_sfxstub_err}")
endif()
set(_sfxstub_tool_version "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "slot [0-3]  SHA256:[0-9a-f]+" _sfxstub_lines "${_sfxstub_out}")
set(_sfxstub_tool_keys "")
foreach(_sfxstub_line IN LISTS _sfxstub_lines)
  string(REGEX REPLACE "^slot [0-3]  " "" _sfxstub_line "${_sfxstub_line}")
  list(APPEND _sfxstub_tool_keys "${_sfxstub_line}")
endforeach()
if(NOT _sfxstub_tool_version STREQUAL _sfxstub_win32_version)
  _sfxstub_refuse("the stub ${SFXSTUB_STUB} is version ${_sfxstub_win32_version}, but the packaging "
    "tool ${SFXSTUB_SFXPACK} is version ${_sfxstub_tool_version}: install both from builds of the "
    "same sources")
endif()
if(NOT _sfxstub_tool_keys STREQUAL _sfxstub_win32_keys)
  set(_sfxstub_table "")
  foreach(_sfxstub_slot 0 1 2 3)
    list(GET _sfxstub_win32_keys ${_sfxstub_slot} _sfxstub_a)
    list(LENGTH _sfxstub_tool_keys _sfxstub_count)
    set(_sfxstub_b "(none)")
    if(_sfxstub_slot LESS _sfxstub_count)
      list(GET _sfxstub_tool_keys ${_sfxstub_slot} _sfxstub_b)
    endif()
    set(_sfxstub_mark "")
    if(NOT _sfxstub_a STREQUAL _sfxstub_b)
      set(_sfxstub_mark "   <- differs")
    endif()
    string(APPEND _sfxstub_table "\n  slot ${_sfxstub_slot}  stub ${_sfxstub_a}\n"
                                 "          tool ${_sfxstub_b}${_sfxstub_mark}")
  endforeach()
  _sfxstub_refuse("the stub ${SFXSTUB_STUB} and the packaging tool ${SFXSTUB_SFXPACK} were built "
    "with different key tables, so the stub would refuse setups that the tool builds and "
    "verifies:${_sfxstub_table}\nBuild and install both with the same SFX_PUBLIC_KEYS.")
endif()

if(NOT TARGET sfxstub::sfxpack)
  add_executable(sfxstub::sfxpack IMPORTED)
  set_target_properties(sfxstub::sfxpack PROPERTIES IMPORTED_LOCATION "${SFXSTUB_SFXPACK}")
endif()
set(SFXSTUB_CPACK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/SfxstubCPack.cmake")
# The CPack script runs in cpack, which knows only CPACK_ settings.
set(CPACK_SFXSTUB_SFXPACK "${SFXSTUB_SFXPACK}")
set(CPACK_SFXSTUB_STUB "${SFXSTUB_STUB}")
set(CPACK_SFXSTUB_SIGNER_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/SfxstubSetup.cmake")
