# The build step of sfxstub_add_setup:
#   cmake -DSTEP=<name>.step.cmake -P SfxstubBuildSetup.cmake
# STEP sets the arguments of _sfxstub_make_setup (written at generate time,
# so that generator expressions in them are resolved).
include("${CMAKE_CURRENT_LIST_DIR}/SfxstubStep.cmake")
include("${STEP}")
_sfxstub_make_setup(SFXPACK "${sfxpack}" DESCRIPTION "${description}" OUTPUT "${output}"
  KEY "${key}" PASSPHRASE_FILE "${passphrase_file}" SIGNER "${signer}"
  SIGNER_DIRECTORY "${signer_directory}" SOURCE_DATE_EPOCH "${source_date_epoch}")
