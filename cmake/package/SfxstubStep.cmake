# What sfxstub_add_setup's build step and the CPack script share: making one
# setup from a description file, and the rules for the names of stored
# files. Safe in script mode (cmake -P, cpack).
include_guard(GLOBAL)

# _sfxstub_item(<item> <path-var> <name-var>)
# The input path and the stored name of a list item "PATH" or "PATH=NAME",
# as sfxpack reads them: PATH is taken whole when such a file exists,
# otherwise the item is split at its first '='. The name is empty when it
# cannot be known before the build (a generator expression without an
# explicit =NAME).
function(_sfxstub_item item path_var name_var)
  set(path "${item}")
  set(name "")
  if(item MATCHES "^(.*>)=([^<>$]*)$")
    set(path "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
  elseif(NOT item MATCHES "\\$<" AND NOT EXISTS "${item}" AND item MATCHES "^([^=]*)=(.*)$")
    set(path "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
  elseif(NOT item MATCHES "\\$<")
    get_filename_component(name "${item}" NAME)
  endif()
  set(${path_var} "${path}" PARENT_SCOPE)
  set(${name_var} "${name}" PARENT_SCOPE)
endfunction()

# _sfxstub_description(<var> STUB <stub> MAIN <program> KEY <pem>
#                       [PASSPHRASE_FILE <file>] [MAIN_METHOD <method>]
#                       [NAME <setup name>] [CMDLINE <template>])
# Sets <var> to the lines of a description file (sfxpack build --from) for
# a setup's single settings; settings given empty are left out.
function(_sfxstub_description var)
  set(options STUB MAIN KEY PASSPHRASE_FILE MAIN_METHOD NAME CMDLINE)
  cmake_parse_arguments(PARSE_ARGV 1 D "" "${options}" "")
  set(lines "")
  foreach(option IN LISTS options)
    if(NOT "${D_${option}}" STREQUAL "")
      string(TOLOWER "${option}" name)
      string(REPLACE "_" "-" name "${name}")
      string(APPEND lines "${name} ${D_${option}}\n")
    endif()
  endforeach()
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

# _sfxstub_make_setup(SFXPACK <tool> DESCRIPTION <file> OUTPUT <setup>
#                     [KEY <pem>] [PASSPHRASE_FILE <file>] [SIGNER <command>]
#                     [SIGNER_DIRECTORY <dir>] [SOURCE_DATE_EPOCH <seconds>])
# Builds the setup that DESCRIPTION describes beside OUTPUT, code-signs it
# with SIGNER (a shell command, run in SIGNER_DIRECTORY) when one is given,
# verifies it as the stub will, and only then renames it to OUTPUT. On any
# failure OUTPUT is left as it was, nothing else is left behind and the run
# fails with sfxpack's own messages.
function(_sfxstub_make_setup)
  cmake_parse_arguments(A ""
    "SFXPACK;DESCRIPTION;OUTPUT;KEY;PASSPHRASE_FILE;SIGNER;SIGNER_DIRECTORY;SOURCE_DATE_EPOCH" "" ${ARGN})
  if(NOT "${A_SOURCE_DATE_EPOCH}" STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} "${A_SOURCE_DATE_EPOCH}")
  endif()
  get_filename_component(dir "${A_OUTPUT}" DIRECTORY)
  get_filename_component(name "${A_OUTPUT}" NAME)
  file(MAKE_DIRECTORY "${dir}")
  set(partial "${dir}/${name}.unverified")
  file(REMOVE "${partial}")

  execute_process(COMMAND "${A_SFXPACK}" build -q --from "${A_DESCRIPTION}" -o "${partial}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${partial}")
    message(FATAL_ERROR "sfxstub: ${name}: sfxpack build failed (exit ${rc}), from ${A_DESCRIPTION}")
  endif()

  if(NOT "${A_SIGNER}" STREQUAL "")
    set(passphrase "")
    if(NOT "${A_PASSPHRASE_FILE}" STREQUAL "")
      set(passphrase --passphrase-file "${A_PASSPHRASE_FILE}")
    endif()
    if("${A_SIGNER_DIRECTORY}" STREQUAL "")
      set(A_SIGNER_DIRECTORY "${dir}")
    endif()
    execute_process(COMMAND "${A_SFXPACK}" codesign -q "${partial}" --key "${A_KEY}" ${passphrase}
                            --signer "${A_SIGNER}"
      WORKING_DIRECTORY "${A_SIGNER_DIRECTORY}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(REMOVE "${partial}")
      message(FATAL_ERROR "sfxstub: ${name}: sfxpack codesign failed (exit ${rc})")
    endif()
  endif()

  execute_process(COMMAND "${A_SFXPACK}" verify "${partial}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${partial}")
    message(FATAL_ERROR "sfxstub: ${name}: the setup does not verify, so it is not written "
      "(sfxpack verify, exit ${rc}):\n${out}${err}")
  endif()
  file(RENAME "${partial}" "${A_OUTPUT}")
endfunction()
