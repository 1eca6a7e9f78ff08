// The LZMA library's coder headers. On Windows its Types.h includes
// <windows.h>; keep that include as small as it can be and its min/max
// macros out.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#endif
#include <LzmaDec.h>
#include <LzmaEnc.h>
