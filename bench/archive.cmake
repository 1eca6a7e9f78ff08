# Unpacking benchmark: UnpackPackage on 8 MiB of executable-like bytes for
# both packing methods, beside the library's own one-call decode of the same
# bytes. Run it with:
#   build/native/bench/unpack_bench
add_executable(unpack_bench ${CMAKE_CURRENT_LIST_DIR}/unpack_bench.cpp)
target_link_libraries(unpack_bench PRIVATE sfx_package sfx_zlib sfx_lzma_sdk benchmark::benchmark)
