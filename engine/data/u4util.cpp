// Engine utilities: the one error reporter, file-name normalisation, shared open and the
// byte-range locks on which the data and index engines build their multi-user rules.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/index/i4format.h"
#include "engine/journal/j4journal.h"
#include "engine/memo/m4memo.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"

namespace {

constexpr int kNameLimit = 64;

[[noreturn]] void default_fatal_exit(int16_t code) {
    std::fprintf(stderr, "MORVA DBF Server: fatal engine error %d (internal inconsistency)\n",
                 code);
    std::fflush(stderr);
    _exit(code);
}

// Which lock of which open file a handle and offset stand for, for the time-out line.
std::string lock_name(int16_t handle, int32_t offset) {
    for (int16_t k = g4.last_opened_file; g4.data_file_pool && k >= 0; k = d4ptr(k)->prev) {
        const DataFile* f = d4ptr(k);
        for (int16_t i = f->index_list; i >= 0; i = i4ptr(i)->prev) {
            if (i4ptr(i)->handle == handle) return std::string("index lock of ") + i4ptr(i)->name;
        }
        if (f->handle != handle) continue;
        if (offset == LOCK_BASE) return std::string("header lock of ") + f->name;
        if (offset == OPEN_LOCK) {
            return std::string("open lock of ") + f->name +
                   " (held by a program that replaces the file, as morvautil pack does)";
        }
        return "lock of record " + std::to_string(static_cast<int64_t>(offset) - LOCK_BASE) +
               " of " + f->name;
    }
    const std::string memo = m4lock_name(handle);
    if (!memo.empty()) return memo;
    return "lock at " + std::to_string(offset) + " of handle " + std::to_string(handle);
}

}  // namespace

void u4report_lock_timeout(const std::string& lock, std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%s: gave up waiting for the %s after %.1f s (MORVA_LOCK_TIMEOUT=%d)\n",
                 dos::program_name(), lock.c_str(), waited.count(),
                 dos::settings().lock_timeout_seconds);
    std::fflush(stderr);
}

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

int16_t u4lock(int16_t handle, int32_t offset, int32_t length, int16_t wait, int16_t shared) {
    const dos::LockMode mode = shared ? dos::LockMode::shared : dos::LockMode::exclusive;
    dos::Lock r = dos::lock(handle, offset, length, false, mode);
    if (r == dos::Lock::refused && wait) {
        // Held by another process: wait for it, as long as the lock time-out allows. A journal
        // lock kept between writes is let go first: its holder's waiter may be the one waited for.
        j4release_all();
        const auto start = std::chrono::steady_clock::now();
        r = dos::lock(handle, offset, length, true, mode);
        if (r == dos::Lock::timed_out) u4report_lock_timeout(lock_name(handle, offset), start);
        // A wait never ends refused, unless a staged fault says so: the lock was not taken.
        if (r == dos::Lock::refused) r = dos::Lock::failed;
    }
    switch (r) {
        case dos::Lock::granted:
        case dos::Lock::no_service:
            return 0;
        case dos::Lock::refused:
            return -2;
        case dos::Lock::failed:
        case dos::Lock::timed_out:
            break;
    }
    u4error(400);
    return -1;
}

int16_t u4unlock(int16_t handle, int32_t offset, int32_t length) {
    dos::Lock r = dos::unlock(handle, offset, length);
    if (r == dos::Lock::granted || r == dos::Lock::no_service) return 0;
    u4error(450);
    return -1;
}
