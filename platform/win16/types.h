// Basic types of the Windows stand-in. Handles are 16-bit values, as on Windows 3.0.
#pragma once

#include <cstdint>

using BOOL = int16_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint16_t;
using LONG = int32_t;
using WPARAM = uint16_t;
using LPARAM = int32_t;
using LRESULT = int32_t;
using LPSTR = char*;
using LPCSTR = const char*;
using HANDLE = uint16_t;
using HINSTANCE = uint16_t;
using HWND = uint16_t;
using HGLOBAL = uint16_t;
using ATOM = uint16_t;
using HCURSOR = uint16_t;
using HICON = uint16_t;
using HBRUSH = uint16_t;
using HMENU = uint16_t;
using HGDIOBJ = uint16_t;
using HTASK = uint16_t;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// LOWORD(0x00030005) is 5 and HIWORD of it is 3.
inline WORD LOWORD(DWORD v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(DWORD v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// The inverse of LOWORD and HIWORD: low 5 and high 3 give 0x00030005. The high word is widened to
// DWORD before the shift, because as a promoted int a value from 0x8000 up would overflow.
inline LPARAM MAKELPARAM(WORD low, WORD high) {
    return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
