# Signature check benchmark: DigestFilePrefix over a 100 MB file beside
# md5sum of the same file, and VerifyDsaSignature beside OpenSSL's DSA-1024
# verify figure. Run it with:
#   cmake --build build/<dir> --target run_bench_signature
add_executable(bench_signature ${CMAKE_CURRENT_LIST_DIR}/signature/signature_bench.cpp)
target_link_libraries(bench_signature PRIVATE sfx_signature sfx_common)
find_program(SFX_BENCH_OPENSSL NAMES openssl)
find_program(SFX_BENCH_MD5SUM NAMES md5sum)
add_custom_target(run_bench_signature
  COMMAND bench_signature
          --work "${CMAKE_BINARY_DIR}/bench-work/signature"
          --key "${PROJECT_SOURCE_DIR}/keys/demo/slot1-private.pem"
          --openssl "${SFX_BENCH_OPENSSL}"
          --md5sum "${SFX_BENCH_MD5SUM}"
  USES_TERMINAL
  VERBATIM)
