// The settings of the DOS stand-in that the engine and the tools obey, read from the environment
// once at start and checked there: a bad value stops the program with one line naming it.
//
//   MORVA_SYNC          full (default) or off: whether writes are synced to the disk
//   MORVA_LOCK_TIMEOUT  seconds a waiting lock may wait, 0 without limit (default 10)
//   MORVA_CACHE_MB      megabytes of clean index blocks kept in memory for index files that
//                       are not mapped, 0 none (default 16)
//   MORVA_MAP           auto (default), on or off: whether data, index and journal files may be
//                       written and read through shared mappings, or only with system calls;
//                       auto maps them on local drives only (drive_access in dos.h)
//   MORVA_SPIN_US       microseconds a wait for the other side of a socket polls without
//                       sleeping before it sleeps, 0 never, at most 10,000 (default 50 when
//                       the process may run on more than one processor, else 0)
//
// MORVA_DRIVES is read with the drive map (dos.h); MORVA_SOCKET and MORVA_TRACE by the gateway.
#pragma once

#include <string>

namespace dos {

enum class SyncMode { full, off };
enum class MapMode { automatic, on, off };

constexpr int kDefaultSpinMicroseconds = 50;
constexpr int kMaxSpinMicroseconds = 10000;

struct Settings {
    SyncMode sync = SyncMode::full;
    int lock_timeout_seconds = 10;
    int cache_mb = 16;
    MapMode map = MapMode::automatic;
    int spin_us = -1;  // not given: the default of spin_microseconds
};

// Reads and checks the settings. On a bad value returns false, keeps the defaults for it and
// sets *error to one line naming the setting and the value ("MORVA_SYNC=maybe: ...").
bool load_settings(std::string* error);
// The settings in force (the defaults until load_settings has run).
const Settings& settings();
// Tests change settings directly.
Settings& mutable_settings();
// Printable, for the start-up line: "sync full, lock timeout 10 s, cache 16 MB, mapping auto".
std::string describe_settings();

// The processors this process may run on (its affinity, as taskset or a container's cpuset
// leaves it), at least 1.
int processors_to_run_on();
// The spin a wait makes before it sleeps: `given` (a spin setting, -1 when none was given), by
// default kDefaultSpinMicroseconds, or none when the process may run on one processor only
// (its spin would keep the other side off that processor).
int spin_microseconds(int given);
// A spin setting's text as microseconds, -1 when it is missing (nullptr) or no whole number up to
// kMaxSpinMicroseconds: a library that cannot stop its program takes that as not given.
int read_spin_setting(const char* text);

}  // namespace dos
