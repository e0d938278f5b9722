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
//
// MORVA_DRIVES is read with the drive map (dos.h); MORVA_SOCKET and MORVA_TRACE by the gateway.
#pragma once

#include <string>

namespace dos {

enum class SyncMode { full, off };
enum class MapMode { automatic, on, off };

struct Settings {
    SyncMode sync = SyncMode::full;
    int lock_timeout_seconds = 10;
    int cache_mb = 16;
    MapMode map = MapMode::automatic;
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

}  // namespace dos
