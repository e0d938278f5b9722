// Settings of the DOS stand-in: one table of names, each with its reader.
#include "platform/dos/dos_settings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace dos {
namespace {

// Keeps one process-wide Settings object and fills it from environment variables. load_settings
// walks kSettings, whose rows pair a variable's name with the reader that checks its text and the
// words shown on refusal. Each reader fills a copy, which replaces g_settings only when the text
// is accepted. The number readers share read_count, and the spin reader goes through
// read_spin_setting, which callers outside can use too. The processor count matters only to
// spin_microseconds, which picks a default when no spin was given.
Settings g_settings;

// A whole non-negative decimal number no larger than limit.
bool read_count(const char* text, int limit, int* out) {
    // Without this test the loop would not run and an empty text would pass as 0.
    if (text[0] == '\0') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Testing after each digit keeps value within limit before the next multiplication, so a
        // text of any length cannot overflow it. With limit 10000, "10001" fails at its last
        // digit, while "007" gives 7.
        if (value > limit) return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool read_sync(const char* text, Settings* s) {
    const std::string value = text;
    if (value == "full")
        s->sync = SyncMode::full;
    else if (value == "off")
        s->sync = SyncMode::off;
    else
        return false;
    return true;
}

bool read_lock_timeout(const char* text, Settings* s) {
    return read_count(text, 86400, &s->lock_timeout_seconds);
}

bool read_cache_mb(const char* text, Settings* s) {
    return read_count(text, 65536, &s->cache_mb);
}

bool read_spin(const char* text, Settings* s) {
    // The -1 of a refused text is stored here too, but only in the copy that load_settings then
    // drops.
    s->spin_us = read_spin_setting(text);
    return s->spin_us >= 0;
}

bool read_map(const char* text, Settings* s) {
    const std::string value = text;
    if (value == "auto")
        s->map = MapMode::automatic;
    else if (value == "on")
        s->map = MapMode::on;
    else if (value == "off")
        s->map = MapMode::off;
    else
        return false;
    return true;
}

struct Setting {
    const char* name;
    bool (*read)(const char* text, Settings* s);
    const char* expected;
};

constexpr Setting kSettings[] = {
    {"MORVA_SYNC", read_sync, "expected full or off"},
    {"MORVA_LOCK_TIMEOUT", read_lock_timeout, "expected whole seconds, 0 to 86400"},
    {"MORVA_CACHE_MB", read_cache_mb, "expected whole megabytes, 0 to 65536"},
    {"MORVA_MAP", read_map, "expected auto, on or off"},
    {"MORVA_SPIN_US", read_spin, "expected whole microseconds, 0 to 10000"},
};

}  // namespace

bool load_settings(std::string* error) {
    // Starting from the defaults makes a second call forget earlier values, changes made through
    // mutable_settings included.
    g_settings = Settings{};
    for (const Setting& setting : kSettings) {
        const char* text = std::getenv(setting.name);
        // An unset variable keeps its default, but one set to an empty text goes to its reader,
        // which refuses it.
        if (text == nullptr) continue;
        // Rows before a bad one stay in force and rows after it are not read: with MORVA_SYNC=off
        // and MORVA_MAP=maybe, sync ends as off, while map and spin_us keep their defaults.
        Settings candidate = g_settings;
        if (!setting.read(text, &candidate)) {
            if (error != nullptr)
                *error = std::string(setting.name) + "=" + text + ": " + setting.expected;
            return false;
        }
        g_settings = candidate;
    }
    return true;
}

const Settings& settings() {
    return g_settings;
}

Settings& mutable_settings() {
    return g_settings;
}

std::string describe_settings() {
    std::string text = "sync ";
    text += g_settings.sync == SyncMode::full ? "full" : "off";
    text += ", lock timeout ";
    text += g_settings.lock_timeout_seconds == 0
                ? std::string("none")
                : std::to_string(g_settings.lock_timeout_seconds) + " s";
    text += ", cache " + std::to_string(g_settings.cache_mb) + " MB";
    text += g_settings.map == MapMode::on    ? ", mapping on"
            : g_settings.map == MapMode::off ? ", mapping off"
                                             : ", mapping auto";
    return text;
}

int processors_to_run_on() {
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        // Each step clears the lowest set bit, so the loop runs once per processor: 1011 becomes
        // 1010, 1000, then 0, which counts 3.
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    return 1;
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask is larger than cpu_set_t; the count of online
    // processors then stands in, though it ignores affinity.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which becomes 1 here.
    return online > 1 ? static_cast<int>(online) : 1;
#endif
}

int read_spin_setting(const char* text) {
    int us = -1;
    return text != nullptr && read_count(text, kMaxSpinMicroseconds, &us) ? us : -1;
}

int spin_microseconds(int given) {
    // A given 0 is kept and means no spin; only a negative value leads to the default.
    if (given >= 0) return given;
    return processors_to_run_on() > 1 ? kDefaultSpinMicroseconds : 0;
}

}  // namespace dos
