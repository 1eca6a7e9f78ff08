# The CMake package that a vendor's project finds with
#
#   find_package(sfxstub CONFIG REQUIRED)
#
# cmake --install of either build puts the shared files (the config, its
# version file, the function sfxstub_add_setup and the CPack script) into
# share/sfxstub/cmake/ under the prefix, and a part of the build's own
# beside them: the native build sfxstub-native.cmake (where its sfxpack
# is), the Windows build sfxstub-win32.cmake (where the stub and
# sfxpack.exe are, the version and the fingerprints of the key table the
# stub was built with). Installed into one prefix, the two parts find each
# other; in two prefixes, the vendor names the other one (see
# sfxstubConfig.cmake).

include(KeyTable)
set(SFX_PACKAGE_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/sfxstub/cmake")
set(sfx_package_build_dir "${PROJECT_BINARY_DIR}/package")

include(CMakePackageConfigHelpers)
write_basic_package_version_file("${sfx_package_build_dir}/sfxstubConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)

if(SFX_WINDOWS)
  set(sfx_package_kind win32)
  set(sfx_package_stub "${CMAKE_INSTALL_DATADIR}/sfxstub/sfxstub.exe")
  set(sfx_package_tool "${CMAKE_INSTALL_BINDIR}/sfxpack.exe")
else()
  set(sfx_package_kind native)
  set(sfx_package_stub "")
  set(sfx_package_tool "${CMAKE_INSTALL_BINDIR}/sfxpack")
endif()

# The part is written at build time from the key files themselves, so a
# changed key file gives a changed part, as it gives a changed key table.
set(sfx_package_part "${sfx_package_build_dir}/sfxstub-${sfx_package_kind}.cmake")
set(sfx_package_keys "")
foreach(key IN LISTS SFX_PUBLIC_KEYS)
  get_filename_component(key "${key}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  list(APPEND sfx_package_keys "${key}")
endforeach()
add_custom_command(
  OUTPUT "${sfx_package_part}"
  COMMAND "${SFX_PYTHON3}" "${CMAKE_CURRENT_LIST_DIR}/package/package_part.py"
          --output "${sfx_package_part}" --kind ${sfx_package_kind}
          --version ${PROJECT_VERSION} --tool "${sfx_package_tool}" --stub "${sfx_package_stub}"
          --require-signature "$<BOOL:${SFX_REQUIRE_SIGNATURE}>" ${sfx_package_keys}
  DEPENDS ${sfx_package_keys} "${CMAKE_CURRENT_LIST_DIR}/package/package_part.py"
  COMMENT "Writing the CMake package's part of the ${sfx_package_kind} build"
  VERBATIM)
add_custom_target(sfx_package_part ALL DEPENDS "${sfx_package_part}")

install(FILES
  "${CMAKE_CURRENT_LIST_DIR}/package/sfxstubConfig.cmake"
  "${sfx_package_build_dir}/sfxstubConfigVersion.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/package/SfxstubSetup.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/package/SfxstubStep.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/package/SfxstubBuildSetup.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/package/SfxstubCPack.cmake"
  "${sfx_package_part}"
  DESTINATION "${SFX_PACKAGE_INSTALL_DIR}")
