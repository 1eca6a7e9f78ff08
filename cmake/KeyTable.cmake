# The stub's four DSA public keys are a build setting.
#
#   cmake ... -DSFX_PUBLIC_KEYS="a.pem;b.pem;c.pem;d.pem"
#
# names four public keys (SubjectPublicKeyInfo PEM, as `openssl pkey -pubout`
# writes it) for key slots 0, 1, 2 and 3. Relative paths are taken from the
# top of the source tree. The default is the project's demo keys in
# keys/demo, whose private halves are public: a vendor builds with its own.
#
# A build step (cmake/key_table.py) checks each key (p 1024 bits, q 160 bits,
# g and y below p, nonzero leading bytes) and writes the constant table as a
# C++ file in the build tree; it runs again when a PEM file changes and fails
# the build with a message naming the slot, the file and the reason.

# The system interpreter first: a version manager's shim in PATH costs
# more start-up time than the script itself.
find_program(SFX_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(SFX_KEY_TABLE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/key_table.py")
set(SFX_MAKE_KEYS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/make_dsa_keys.py")

set(_sfx_demo_keys "")
foreach(slot 0 1 2 3)
  list(APPEND _sfx_demo_keys "${PROJECT_SOURCE_DIR}/keys/demo/slot${slot}-public.pem")
endforeach()
set(SFX_PUBLIC_KEYS "${_sfx_demo_keys}" CACHE STRING
  "Four DSA public-key PEM files for key slots 0;1;2;3 (default: the demo keys in keys/demo)")

# A setup in the text digest form carries no signature: anyone can append
# such an archive to a stub. Vendors that ship only signed setups build with
#   cmake ... -DSFX_REQUIRE_SIGNATURE=ON
# and the stub refuses that form (1006, as for a bad signature).
option(SFX_REQUIRE_SIGNATURE "Refuse setups in the text digest form, which carry no signature" OFF)

# sfx_key_table(<output.cpp> [GENERATED] KEYS <pem0> <pem1> <pem2> <pem3>)
# Adds the build step that checks the four keys and writes <output.cpp>
# (an absolute path in the build tree) defining sfx::kPublicKeyTable. Call
# it in the folder whose target compiles <output.cpp>. GENERATED: the PEM
# files are made by another build step, so they need not exist yet.
function(sfx_key_table output)
  cmake_parse_arguments(K "GENERATED" "" "KEYS" ${ARGN})
  list(LENGTH K_KEYS count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR
      "SFX_PUBLIC_KEYS names ${count} files (${K_KEYS}); it needs exactly four "
      "public-key PEM files, for key slots 0;1;2;3")
  endif()
  set(keys "")
  set(slot 0)
  foreach(key IN LISTS K_KEYS)
    get_filename_component(key "${key}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    if(NOT K_GENERATED AND (NOT EXISTS "${key}" OR IS_DIRECTORY "${key}"))
      message(FATAL_ERROR "SFX_PUBLIC_KEYS: the key file for slot ${slot} does not exist: ${key}")
    endif()
    list(APPEND keys "${key}")
    math(EXPR slot "${slot} + 1")
  endforeach()
  get_filename_component(name "${output}" NAME)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${SFX_PYTHON3}" "${SFX_KEY_TABLE_SCRIPT}" --output "${output}" ${keys}
    DEPENDS ${keys} "${SFX_KEY_TABLE_SCRIPT}"
    COMMENT "Checking the DSA public keys and writing ${name}"
    VERBATIM)
endfunction()
