// Engine utilities: the one error reporter, file-name normalisation, shared open and the
// byte-range locks on which the data and index engines build their multi-user rules.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "platform/dos/dos.h"

namespace {

constexpr int kNameLimit = 64;

[[noreturn]] void default_fatal_exit(int16_t code) {
    std::fprintf(stderr, "MORVA DBF Server: fatal engine error %d (internal inconsistency)\n",
                 code);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace

void u4set_fatal_hook(U4FatalHook hook) {
    g4x.fatal_hook = hook;
}

void* u4error(int16_t number) {
    g4.u4last_error = number;
    if (number == 950) {
        if (!g4x.fatal_hook) default_fatal_exit(number);
        g4x.fatal_hook(number);
    }
    return nullptr;
}

void u4name_ext(char* destination, const char* name, const char* extension) {
    if (!name) name = "";
    if (!extension) extension = "";
    int len = static_cast<int>(strnlen(name, kNameLimit));
    std::memcpy(destination, name, static_cast<size_t>(len));
    while (len > 0 && destination[len - 1] == ' ') --len;
    destination[len] = '\0';
    for (int k = 0; k < len; ++k) {
        if (destination[k] >= 'a' && destination[k] <= 'z') destination[k] -= 'a' - 'A';
    }
    // The last of \, / or . decides: a point means the name has its extension already.
    for (int k = len - 1; k >= 0; --k) {
        char c = destination[k];
        if (c == '.') return;
        if (c == '\\' || c == '/') break;
    }
    if (extension[0] != '.') destination[len++] = '.';
    std::strcpy(destination + len, extension);
}

int16_t u4name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '\\' || c == '.' || c == '_';
}

int16_t u4open(const char* name) {
    int16_t handle = dos::open_existing(name);
    if (handle < 0) u4error(120);
    return handle < 0 ? -1 : handle;
}

int16_t u4lock(int16_t handle, int32_t offset, int32_t length, int16_t wait) {
    dos::Lock r = dos::lock(handle, offset, length, false);
    for (;;) {
        switch (r) {
            case dos::Lock::granted:
            case dos::Lock::no_service:
                return 0;
            case dos::Lock::failed:
                u4error(400);
                return -1;
            case dos::Lock::refused:
                if (!wait) return -2;
                break;
        }
        // Held by another process: wait for it, as long as it takes.
        r = dos::lock(handle, offset, length, true);
    }
}

int16_t u4unlock(int16_t handle, int32_t offset, int32_t length) {
    dos::Lock r = dos::unlock(handle, offset, length);
    if (r == dos::Lock::granted || r == dos::Lock::no_service) return 0;
    u4error(450);
    return -1;
}
