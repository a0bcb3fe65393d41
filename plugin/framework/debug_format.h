// The plug-in's own printf-like formatter. Every message goes out as
// OutputDebugStringA(DebugFormat(format, ...)).
#pragma once
#include "interfaces/kalo.h"

// Expands `format` into one static 128-byte buffer (127 characters and the
// NUL; longer output is cut off) and returns it, valid until the next call.
// A null format gives the static text "Null".
extern "C" const char* KALO_CDECL DebugFormat(const char* format, ...);

// OutputDebugStringA(DebugFormat(format, ...)).
void DebugLog(const char* format, ...);
