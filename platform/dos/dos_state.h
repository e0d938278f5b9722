// The DOS stand-in's process-wide state, shared by its source files: the drive map with the
// current drive and each drive's current directory, the handle table and the fault seam.
// The installer services change the current drive and directories here; name resolution reads
// them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace dos {

constexpr int kDriveCount = 26;
constexpr int kDriveC = 2;           // 0 = A:
constexpr int16_t kFirstHandle = 5;  // 0-4 are DOS's standard devices
constexpr int kMaxHandles = 32767;

struct DosState {
    bool drives_loaded = false;
    // Host directory of each drive, without a trailing slash ("/" stays "/"); empty = unmapped.
    std::array<std::string, kDriveCount> roots;
    int current_drive = kDriveC;
    // Current directory of each drive below its root, in host spelling, components joined by
    // '\'; empty = the root.
    std::array<std::string, kDriveCount> current_dir;
    // Whether each drive's folder lies on a network or FUSE file system, and which (null:
    // local), as judged when the map was loaded.
    std::array<const char*, kDriveCount> network_kind{};
    // fds[handle] is the host descriptor, -1 = free slot.
    std::vector<int> fds;
    // on_network[handle]: the handle's file was opened on a network drive.
    std::vector<uint8_t> on_network;
    // maps[handle]: the handle's mapping (map_start, or write_known's), unmapped when the handle
    // closes, since a mapping keeps the open file, and so its locks, alive. A size of -1 without
    // bytes: write_known found that the host cannot map the file.
    std::vector<Mapping> maps;
    // reached[handle]: the pages of the handle's file that write_known and read_known reached
    // in this stretch (start_known), one byte a page.
    std::vector<std::vector<uint8_t>> reached;
    // names[handle]: the host path its name reached when it was opened.
    std::vector<std::string> names;
    Faults faults;
};

DosState& state();
// Loads the drive map on first use.
void ensure_drives();
// Host descriptor of an open handle, or -1.
int host_fd(int16_t handle);
// Handles now open: tests use it to prove that nothing stays open.
int open_handle_count();
// The drive a DOS path names (0 = A:), the current drive when it names none.
int drive_of(const char* dos_path);
// Whether the handle's file lies on a network drive (drive_access).
bool on_network_drive(int16_t handle);
// Whether map_start, write_known and read_known may map the handle's file.
bool may_map(int16_t handle);
// Opens an existing name (resolve) with open(2) flags, resolved by the kernel beneath its
// drive's folder: a link that leads out of it, even one swapped in after the name was checked,
// fails the open. Gives the descriptor, or -1.
int open_in_drive(const char* dos_path, int flags, std::string* host_path = nullptr);

}  // namespace dos
