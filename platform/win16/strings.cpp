// Strings, cursors and stock objects: the same in the stand-in and on Win32, where the
// cursors and stock objects are the system's by these numbers (platform/win32).
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/win16/windows.h"

int lstrcmp(LPCSTR a, LPCSTR b) {
    return std::strcmp(a, b);
}
int lstrcmpi(LPCSTR a, LPCSTR b) {
    return strcasecmp(a, b);
}
LPSTR lstrcpy(LPSTR destination, LPCSTR source) {
    return std::strcpy(destination, source);
}
LPSTR lstrcat(LPSTR destination, LPCSTR source) {
    return std::strcat(destination, source);
}
int lstrlen(LPCSTR text) {
    return text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
}

int wsprintf(LPSTR buffer, LPCSTR format, ...) {
    constexpr int LIMIT = 1024;
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(buffer, LIMIT, format, arguments);
    va_end(arguments);
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    return n < LIMIT ? n : LIMIT - 1;
}

// The system's cursors are numbered from 32512 (IDC_ARROW); a program's own cursors would be
// resources, and this program has none.
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(name);
    if (instance != 0 || id < 32512 || id > 32650) return 0;
    return static_cast<HCURSOR>(0x2000 + (id - 32512));
}

HGDIOBJ GetStockObject(int object) {
    if (object < WHITE_BRUSH || object > 17) return 0;
    return static_cast<HGDIOBJ>(0x3000 + object);
}
