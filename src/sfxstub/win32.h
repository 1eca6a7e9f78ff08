// Moved: the handle owners and the UTF-16 casts live in win32/win32.h.
#pragma once

#include "win32/win32.h"
