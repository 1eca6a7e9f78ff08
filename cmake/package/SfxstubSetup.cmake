# sfxstub_add_setup(<name>
#     MAIN <file or target>             the setup program
#     [MAIN_METHOD zlib|lzma]           how it is packed (zlib)
#     [FILES <item>...]                 stored as they are
#     [PACK <item>...] [METHOD zlib|lzma]  stored as packages (zlib)
#     [TEXTS <item>...]                 stored as signed text files
#     [SETUP_NAME <text>]               the setup's name (SFXN)
#     [CMDLINE <template>]              the setup program's command line,
#                                       e.g. /sfx "%TMPPATH%" %CMDLINE%
#     KEY <private key PEM> [PASSPHRASE_FILE <file>]
#     [CODESIGN <shell command>]        the signer of sfxpack codesign, run
#                                       in the current source folder
#     [SOURCE_DATE_EPOCH <seconds>]     the time of every stored file
#     [OUTPUT <file>]                   (<name>.exe in the current binary folder)
#     [EXCLUDE_FROM_ALL])
#
# Adds the target <name>, which makes one signed setup with sfxpack from the
# stub the package found. An <item> is a file, a folder (its files, sorted
# by name; no sub-folders, since the stub makes none), a target of the
# project or a generator expression such as $<TARGET_FILE:tool>, each
# optionally followed by =NAME, the name it is stored under (else its file
# name). Relative paths
# are taken from the current source folder. The setup is made again when an
# input, the key, the stub or the tool changes, and only then; it is
# checked with sfxpack verify as part of the step, and one that does not
# verify is not written. With SOURCE_DATE_EPOCH (here or in the build's
# environment) the setup is the same byte for byte on every build, unless a
# code signature adds a time of its own.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/SfxstubStep.cmake")
set(_SFXSTUB_PACKAGE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(sfxstub_add_setup name)
  set(one MAIN MAIN_METHOD METHOD SETUP_NAME CMDLINE KEY PASSPHRASE_FILE CODESIGN OUTPUT
      SOURCE_DATE_EPOCH)
  cmake_parse_arguments(PARSE_ARGV 1 A "EXCLUDE_FROM_ALL" "${one}" "FILES;PACK;TEXTS")
  set(where "sfxstub_add_setup(${name})")
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${where}: unknown arguments: ${A_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required MAIN KEY)
    if(NOT DEFINED A_${required} OR A_${required} STREQUAL "")
      message(FATAL_ERROR "${where}: ${required} is missing")
    endif()
  endforeach()
  foreach(method MAIN_METHOD METHOD)
    if(DEFINED A_${method} AND NOT A_${method} MATCHES "^(zlib|lzma)$")
      message(FATAL_ERROR "${where}: ${method} is '${A_${method}}'; it is zlib or lzma")
    endif()
  endforeach()
  foreach(value IN ITEMS ${one})
    if(A_${value} MATCHES "\n")
      message(FATAL_ERROR "${where}: ${value} holds a line break")
    endif()
  endforeach()
  if(NOT SFXSTUB_SFXPACK OR NOT SFXSTUB_STUB)
    message(FATAL_ERROR "${where}: call find_package(sfxstub CONFIG REQUIRED) first")
  endif()

  set(depends "${SFXSTUB_SFXPACK}" "${SFXSTUB_STUB}" "${_SFXSTUB_PACKAGE_DIR}/SfxstubStep.cmake"
              "${_SFXSTUB_PACKAGE_DIR}/SfxstubBuildSetup.cmake")

  # A single input: a target, a generator expression or a file that exists.
  macro(_sfxstub_input what value out)
    if(TARGET "${value}")
      set(${out} "$<TARGET_FILE:${value}>")
      list(APPEND depends "${value}")
    elseif("${value}" MATCHES "\\$<")
      set(${out} "${value}")
      list(APPEND depends "${value}")
    else()
      get_filename_component(${out} "${value}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(NOT EXISTS "${${out}}" OR IS_DIRECTORY "${${out}}")
        message(FATAL_ERROR "${where}: ${what} ${${out}} is not a file")
      endif()
      list(APPEND depends "${${out}}")
    endif()
  endmacro()
  _sfxstub_input(MAIN "${A_MAIN}" main)
  _sfxstub_input(KEY "${A_KEY}" key)
  set(passphrase_file "")
  if(DEFINED A_PASSPHRASE_FILE AND NOT A_PASSPHRASE_FILE STREQUAL "")
    _sfxstub_input(PASSPHRASE_FILE "${A_PASSPHRASE_FILE}" passphrase_file)
  endif()

  # The description file: the single settings, then a line per stored input
  # (a folder stays one line, as sfxpack reads it); and every stored name
  # known now, with where it came from.
  _sfxstub_description(lines STUB "${SFXSTUB_STUB}" MAIN "${main}" KEY "${key}"
    PASSPHRASE_FILE "${passphrase_file}" MAIN_METHOD "${A_MAIN_METHOD}" NAME "${A_SETUP_NAME}"
    CMDLINE "${A_CMDLINE}")
  set(names "")
  set(origins "")
  foreach(kind FILES PACK TEXTS)
    set(option_FILES file)
    set(option_PACK pack)
    set(option_TEXTS text)
    foreach(item IN LISTS A_${kind})
      if(item MATCHES "\n")
        message(FATAL_ERROR "${where}: the ${kind} item '${item}' holds a line break")
      endif()
      set(full "${item}")
      set(target "")
      if(item MATCHES "^([^=]+)(=.*)?$")
        set(target "${CMAKE_MATCH_1}")
        set(target_name "${CMAKE_MATCH_2}")
      endif()
      if(NOT target STREQUAL "" AND TARGET "${target}")
        # A target of the project: its file, under its file name or =NAME.
        set(full "$<TARGET_FILE:${target}>${target_name}")
        list(APPEND depends "${target}")
      elseif(NOT item MATCHES "\\$<" AND NOT IS_ABSOLUTE "${item}")
        set(full "${CMAKE_CURRENT_SOURCE_DIR}/${item}")
      endif()
      _sfxstub_item("${full}" path stored)
      set(line "${path}")
      if(NOT path STREQUAL full)
        set(line "${path}=${stored}")
        if(stored STREQUAL "")
          message(FATAL_ERROR "${where}: the ${kind} item '${item}' gives an empty name")
        endif()
      endif()
      set(stored_names "${stored}")
      if(path MATCHES "\\$<")
        list(APPEND depends "${path}")
      elseif(NOT EXISTS "${path}")
        message(FATAL_ERROR "${where}: the ${kind} input ${path} does not exist")
      elseif(IS_DIRECTORY "${path}")
        if(NOT path STREQUAL full)
          message(FATAL_ERROR "${where}: the folder ${path} is given a name (=${stored}); "
            "a folder's files are stored under their own names")
        endif()
        file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${path}/*")
        list(SORT entries)
        if(NOT entries)
          message(FATAL_ERROR "${where}: the ${kind} folder ${path} is empty")
        endif()
        set(stored_names "")
        foreach(entry IN LISTS entries)
          if(IS_DIRECTORY "${entry}")
            message(FATAL_ERROR "${where}: the folder ${path} holds the folder ${entry}; the "
              "stub creates no folders, so every stored file is a plain name: give the "
              "sub-folder's files as inputs of their own, or pack the sub-folder into one "
              "archive file")
          endif()
          list(APPEND depends "${entry}")
          get_filename_component(entry_name "${entry}" NAME)
          list(APPEND stored_names "${entry_name}")
        endforeach()
      else()
        list(APPEND depends "${path}")
      endif()
      string(APPEND lines "${option_${kind}} ${line}\n")
      if(kind STREQUAL "PACK" AND DEFINED A_METHOD)
        string(APPEND lines "method ${A_METHOD}\n")
      endif()
      foreach(stored_name IN LISTS stored_names)
        if(stored_name STREQUAL "")
          continue()
        endif()
        string(TOLOWER "${stored_name}" folded)
        list(FIND names "${folded}" seen)
        if(seen GREATER -1)
          list(GET origins ${seen} first)
          message(FATAL_ERROR "${where}: two inputs are stored under the name '${stored_name}' "
            "(names are compared without case, as Windows compares them): ${first} and "
            "${kind} ${item}. Give one of them another name with ITEM=NAME")
        endif()
        list(APPEND names "${folded}")
        list(APPEND origins "${kind} ${item}")
      endforeach()
    endforeach()
  endforeach()

  if(DEFINED A_OUTPUT AND NOT A_OUTPUT STREQUAL "")
    get_filename_component(output "${A_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  endif()
  set(signer "")
  if(DEFINED A_CODESIGN)
    set(signer "${A_CODESIGN}")
  endif()
  set(epoch "")
  if(DEFINED A_SOURCE_DATE_EPOCH)
    if(NOT A_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${where}: SOURCE_DATE_EPOCH is '${A_SOURCE_DATE_EPOCH}'; it is a "
        "number of seconds since 1970")
    endif()
    set(epoch "${A_SOURCE_DATE_EPOCH}")
  endif()

  # Written at generate time, so that generator expressions are resolved;
  # rewritten only when their content changes.
  set(work "${CMAKE_CURRENT_BINARY_DIR}/sfxstub-setups")
  set(description "${work}/${name}-$<CONFIG>.desc")
  set(step "${work}/${name}-$<CONFIG>.step.cmake")
  file(GENERATE OUTPUT "${description}" CONTENT "${lines}")
  set(step_text "")
  foreach(var sfxpack description output key passphrase_file signer signer_directory source_date_epoch)
    set(value_sfxpack "${SFXSTUB_SFXPACK}")
    set(value_description "${description}")
    set(value_output "${output}")
    set(value_key "${key}")
    set(value_passphrase_file "${passphrase_file}")
    set(value_signer "${signer}")
    set(value_signer_directory "${CMAKE_CURRENT_SOURCE_DIR}")
    set(value_source_date_epoch "${epoch}")
    string(APPEND step_text "set(${var} [==[${value_${var}}]==])\n")
  endforeach()
  file(GENERATE OUTPUT "${step}" CONTENT "${step_text}")

  get_filename_component(output_name "${output}" NAME)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DSTEP=${step}" -P "${_SFXSTUB_PACKAGE_DIR}/SfxstubBuildSetup.cmake"
    DEPENDS ${depends} "${description}" "${step}"
    COMMENT "Making and verifying the setup ${output_name}"
    VERBATIM)
  if(A_EXCLUDE_FROM_ALL)
    add_custom_target(${name} DEPENDS "${output}")
  else()
    add_custom_target(${name} ALL DEPENDS "${output}")
  endif()
  set_target_properties(${name} PROPERTIES SFXSTUB_SETUP "${output}")
endfunction()
