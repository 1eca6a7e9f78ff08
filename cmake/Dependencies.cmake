# Third-party libraries, installed by scripts/bootstrap.sh and never copied
# into this repository: zlib, the LZMA SDK's C sources, Crypto++, GoogleTest.

# zlib: Debian's zlib1g-dev natively, libz-mingw-w64-dev for Windows.
if(SFX_WINDOWS)
  find_library(SFX_ZLIB_LIBRARY NAMES libz.a z REQUIRED)
  find_path(SFX_ZLIB_INCLUDE zlib.h REQUIRED)
  add_library(sfx_zlib INTERFACE)
  target_link_libraries(sfx_zlib INTERFACE ${SFX_ZLIB_LIBRARY})
  target_include_directories(sfx_zlib SYSTEM INTERFACE ${SFX_ZLIB_INCLUDE})
else()
  find_package(ZLIB REQUIRED)
  add_library(sfx_zlib INTERFACE)
  target_link_libraries(sfx_zlib INTERFACE ZLIB::ZLIB)
endif()

# LZMA SDK: Debian's lzma-dev ships its C sources; compile them from there.
set(SFX_LZMA_SDK_DIR "/usr/include/lzma" CACHE PATH "Folder with LzmaDec.c, LzmaEnc.c and LzFind.c")
foreach(f LzmaDec.c LzmaEnc.c LzFind.c)
  if(NOT EXISTS "${SFX_LZMA_SDK_DIR}/${f}")
    message(FATAL_ERROR "LZMA SDK source ${SFX_LZMA_SDK_DIR}/${f} not found (install lzma-dev)")
  endif()
endforeach()
# The decoder alone for what only unpacks (the stub), the encoder beside it.
add_library(sfx_lzma_dec STATIC ${SFX_LZMA_SDK_DIR}/LzmaDec.c)
add_library(sfx_lzma_sdk STATIC ${SFX_LZMA_SDK_DIR}/LzmaEnc.c ${SFX_LZMA_SDK_DIR}/LzFind.c)
target_link_libraries(sfx_lzma_sdk PUBLIC sfx_lzma_dec)
foreach(lib sfx_lzma_dec sfx_lzma_sdk)
  target_compile_definitions(${lib} PUBLIC _7ZIP_ST)
  target_include_directories(${lib} SYSTEM PUBLIC ${SFX_LZMA_SDK_DIR})
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${lib} PRIVATE -w)
endforeach()

# Crypto++: Debian's libcrypto++-dev natively; for Windows the static
# library that scripts/bootstrap.sh builds from Debian's source package.
if(SFX_WINDOWS)
  # The folder of the bootstrap's current recipe (see scripts/bootstrap.sh),
  # unless SFX_CRYPTOPP_MINGW names another; not kept in the CMake cache, so
  # that a build folder follows the recipe when it changes.
  set(SFX_CRYPTOPP_MINGW "" CACHE PATH "Crypto++ built for mingw (include/, lib/); empty: the bootstrap's")
  set(sfx_cryptopp_dir "${SFX_CRYPTOPP_MINGW}")
  if(NOT sfx_cryptopp_dir)
    set(sfx_cryptopp_dir "${SFX_CACHE}/cryptopp-mingw-lto2")
  endif()
  if(NOT EXISTS "${sfx_cryptopp_dir}/lib/libcryptopp.a")
    message(FATAL_ERROR "${sfx_cryptopp_dir}/lib/libcryptopp.a missing: run scripts/bootstrap.sh")
  endif()
  add_library(sfx_cryptopp STATIC IMPORTED)
  set_target_properties(sfx_cryptopp PROPERTIES
    IMPORTED_LOCATION "${sfx_cryptopp_dir}/lib/libcryptopp.a"
    INTERFACE_INCLUDE_DIRECTORIES "${sfx_cryptopp_dir}/include"
    INTERFACE_COMPILE_DEFINITIONS "CRYPTOPP_DISABLE_ASM"
    INTERFACE_LINK_LIBRARIES "ws2_32;bcrypt;advapi32")
else()
  find_path(SFX_CRYPTOPP_INCLUDE cryptopp/integer.h REQUIRED)
  find_library(SFX_CRYPTOPP_LIBRARY NAMES cryptopp crypto++ REQUIRED)
  add_library(sfx_cryptopp INTERFACE)
  target_link_libraries(sfx_cryptopp INTERFACE ${SFX_CRYPTOPP_LIBRARY})
  target_include_directories(sfx_cryptopp SYSTEM INTERFACE ${SFX_CRYPTOPP_INCLUDE})
endif()

# CLI11 (libcli11-dev) and nlohmann-json (nlohmann-json3-dev): header-only,
# for the packaging tool's command line and its JSON output. The headers are
# the same for both builds; the Windows build must not see the rest of the
# host's /usr/include, so both builds reach them through links to their
# folders in the build tree.
set(sfx_header_links "${CMAKE_BINARY_DIR}/header-only")
foreach(header CLI/CLI.hpp nlohmann/json.hpp)
  get_filename_component(folder "${header}" DIRECTORY)
  find_path(sfx_found_${folder} "${header}" PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(MAKE_DIRECTORY "${sfx_header_links}")
  file(CREATE_LINK "${sfx_found_${folder}}/${folder}" "${sfx_header_links}/${folder}" SYMBOLIC)
endforeach()
add_library(sfx_cli11 INTERFACE)
target_include_directories(sfx_cli11 SYSTEM INTERFACE "${sfx_header_links}")
add_library(sfx_json INTERFACE)
target_include_directories(sfx_json SYSTEM INTERFACE "${sfx_header_links}")
