# Script mode: cmake -DIMAGE=<file> -P ImageDigest.cmake
# Prints the SHA-256 of IMAGE and writes it beside it, to IMAGE.sha256, in
# the form that `sha256sum -c` reads ("<digest>  <name>"). A vendor who
# rebuilds the stub from the same sources with the same SOURCE_DATE_EPOCH
# compares this digest with the shipped stub's (README: "Rebuilding a shipped
# stub"). Run right after the link, in its environment: with
# SOURCE_DATE_EPOCH set, the image's PE time stamp must be that time, or the
# build fails (a stamp from the clock would make every build differ).
file(READ "${IMAGE}" header LIMIT 4096 HEX)
function(sfx_le32 offset out)  # the little-endian 32-bit field at offset
  math(EXPR at "${offset} * 2")
  string(SUBSTRING "${header}" ${at} 8 h)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" h "${h}")
  math(EXPR value "0x${h}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
sfx_le32(60 pe)
math(EXPR stamp_at "${pe} + 8")
sfx_le32(${stamp_at} stamp)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT stamp EQUAL "$ENV{SOURCE_DATE_EPOCH}")
  message(FATAL_ERROR "${IMAGE}: PE time stamp ${stamp}, not SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH}")
endif()
file(SHA256 "${IMAGE}" digest)
get_filename_component(name "${IMAGE}" NAME)
file(WRITE "${IMAGE}.sha256" "${digest}  ${name}\n")
message("${name} SHA-256: ${digest}")
