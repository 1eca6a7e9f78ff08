# Protections for every Windows program of the project: a 32-bit program
# that may use 4 GiB on a 64-bit system, ASLR with relocations, DEP, stack
# protector and the fortified C library calls (both from GCC's libssp,
# linked statically).
if(SFX_WINDOWS)
  add_compile_options(-fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-fstack-protector-strong -Wl,--large-address-aware -Wl,--dynamicbase
                   -Wl,--nxcompat)
endif()
