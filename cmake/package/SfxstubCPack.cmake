# CPack's External generator script that makes a signed setup from the
# install tree. A vendor's project sets, before include(CPack):
#
#   find_package(sfxstub CONFIG REQUIRED)
#   set(CPACK_GENERATOR External)
#   set(CPACK_EXTERNAL_PACKAGE_SCRIPT "${SFXSTUB_CPACK_SCRIPT}")
#   set(CPACK_EXTERNAL_ENABLE_STAGING ON)
#   set(CPACK_VERBATIM_VARIABLES ON)         # quotes in settings kept as written
#   set(CPACK_SFXSTUB_MAIN setup.exe)       # the setup program, a file of the install tree
#   set(CPACK_SFXSTUB_KEY /secure/slot1-private.pem)
#
# and may set:
#   CPACK_SFXSTUB_PASSPHRASE_FILE      the key's pass phrase file
#   CPACK_SFXSTUB_FORM                 how the install tree's files are
#                                      stored: pack (the default), file
#                                      (as they are) or text
#   CPACK_SFXSTUB_<COMPONENT>_FORM     the same for one component's files
#   CPACK_SFXSTUB_METHOD, CPACK_SFXSTUB_MAIN_METHOD   zlib (default) or lzma
#   CPACK_SFXSTUB_SETUP_NAME           (default: "<package name> <version>")
#   CPACK_SFXSTUB_CMDLINE              the setup program's command-line template
#   CPACK_SFXSTUB_CODESIGN             the signer of sfxpack codesign
#   CPACK_SFXSTUB_SOURCE_DATE_EPOCH    the time of every stored file
#
# The setup is <CPACK_PACKAGE_FILE_NAME>.exe. The stub creates no folders,
# so the install tree must hold plain files at its top (DESTINATION . in
# install()); a tree with folders is refused, naming them. With components,
# each component's files are stored, in the order of CPACK_COMPONENTS_ALL.
include("${CMAKE_CURRENT_LIST_DIR}/SfxstubStep.cmake")

macro(_sfxstub_cpack_fail)
  string(CONCAT _message ${ARGN})
  message(FATAL_ERROR "sfxstub (cpack): ${_message}")
endmacro()

foreach(setting SFXPACK STUB MAIN KEY)
  if(NOT CPACK_SFXSTUB_${setting})
    _sfxstub_cpack_fail("CPACK_SFXSTUB_${setting} is not set (set it before include(CPack); "
      "CPACK_SFXSTUB_SFXPACK and CPACK_SFXSTUB_STUB come from find_package(sfxstub))")
  endif()
endforeach()
if(NOT CPACK_EXTERNAL_ENABLE_STAGING)
  _sfxstub_cpack_fail("set CPACK_EXTERNAL_ENABLE_STAGING to ON: the setup is made from the "
    "staged install tree")
endif()

# The staged trees: one per component, or the one tree.
set(roots "")
set(components "")
if(CPACK_COMPONENTS_ALL)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    if(IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/${component}")
      list(APPEND roots "${CPACK_TEMPORARY_DIRECTORY}/${component}")
      list(APPEND components "${component}")
    endif()
  endforeach()
else()
  set(roots "${CPACK_TEMPORARY_DIRECTORY}")
  set(components "-")
endif()

set(default_form pack)
if(CPACK_SFXSTUB_FORM)
  set(default_form "${CPACK_SFXSTUB_FORM}")
endif()
set(option_pack pack)
set(option_file file)
set(option_text text)

set(setup_name "${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}")
if(DEFINED CPACK_SFXSTUB_SETUP_NAME)
  set(setup_name "${CPACK_SFXSTUB_SETUP_NAME}")
endif()
set(lines "")
set(main "")
set(folders "")
foreach(root component IN ZIP_LISTS roots components)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
  list(SORT entries)
  set(form "${default_form}")
  if(NOT component STREQUAL "-" AND CPACK_SFXSTUB_${component}_FORM)
    set(form "${CPACK_SFXSTUB_${component}_FORM}")
  endif()
  if(NOT form MATCHES "^(pack|file|text)$")
    _sfxstub_cpack_fail("the form '${form}' (component ${component}) is not pack, file or text")
  endif()
  foreach(entry IN LISTS entries)
    if(entry MATCHES "/" OR IS_DIRECTORY "${root}/${entry}")
      string(REGEX REPLACE "/.*" "/" top "${entry}")
      if(IS_DIRECTORY "${root}/${entry}")
        set(top "${entry}/")
      endif()
      list(APPEND folders "${top}")
      continue()
    endif()
    if(entry STREQUAL CPACK_SFXSTUB_MAIN)
      set(main "${root}/${entry}")
      continue()
    endif()
    string(APPEND lines "${option_${form}} ${root}/${entry}\n")
    if(form STREQUAL "pack" AND CPACK_SFXSTUB_METHOD)
      string(APPEND lines "method ${CPACK_SFXSTUB_METHOD}\n")
    endif()
  endforeach()
endforeach()
if(folders)
  list(REMOVE_DUPLICATES folders)
  list(JOIN folders ", " folders)
  _sfxstub_cpack_fail("the install tree holds folders (${folders}), but the stub creates no "
    "folders: every stored file is a plain name. Install the setup's files at the top of the "
    "tree (install(... DESTINATION .)), with CPACK_PACKAGING_INSTALL_PREFIX \"/\", and put "
    "what must land in folders into one archive file that the setup program unpacks")
endif()
if(main STREQUAL "")
  _sfxstub_cpack_fail("the setup program '${CPACK_SFXSTUB_MAIN}' (CPACK_SFXSTUB_MAIN) is not "
    "a file of the install tree")
endif()
_sfxstub_description(head STUB "${CPACK_SFXSTUB_STUB}" MAIN "${main}" KEY "${CPACK_SFXSTUB_KEY}"
  PASSPHRASE_FILE "${CPACK_SFXSTUB_PASSPHRASE_FILE}" MAIN_METHOD "${CPACK_SFXSTUB_MAIN_METHOD}"
  NAME "${setup_name}" CMDLINE "${CPACK_SFXSTUB_CMDLINE}")
string(PREPEND lines "${head}")

get_filename_component(work "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
set(description "${work}/${CPACK_PACKAGE_FILE_NAME}.desc")
file(WRITE "${description}" "${lines}")
set(setup "${work}/${CPACK_PACKAGE_FILE_NAME}.exe")
set(signer "")
if(DEFINED CPACK_SFXSTUB_CODESIGN)
  set(signer "${CPACK_SFXSTUB_CODESIGN}")
endif()
_sfxstub_make_setup(SFXPACK "${CPACK_SFXSTUB_SFXPACK}" DESCRIPTION "${description}"
  OUTPUT "${setup}" KEY "${CPACK_SFXSTUB_KEY}" PASSPHRASE_FILE "${CPACK_SFXSTUB_PASSPHRASE_FILE}"
  SIGNER "${signer}" SIGNER_DIRECTORY "${CPACK_SFXSTUB_SIGNER_DIRECTORY}"
  SOURCE_DATE_EPOCH "${CPACK_SFXSTUB_SOURCE_DATE_EPOCH}")
set(CPACK_EXTERNAL_BUILT_PACKAGES "${setup}")
