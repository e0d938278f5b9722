// The DOS stand-in: what the engine and the installers need of MS-DOS, on Linux.
//
// Drives: MORVA_DRIVES maps letters to host directories ("C=/srv/dbf;D=/mnt/share"); by default
// C: is the working directory at start. The current drive is C: and each drive's current
// directory starts at its root. DOS names (drive letter, \ or /, . and ..) resolve component by
// component, each matched case-insensitively against the host directory (an exact match wins);
// .. never climbs above a drive's root; a name on an unmapped drive does not exist. A name that a
// symbolic link leads out of the drive's folder does not exist either (links that stay inside
// work; the drive's folder itself may be a link), and files are opened by the kernel beneath
// the drive's folder, so a link swapped in after the check cannot lead out.
//
// Files are opened existing, read/write, deny-none. Reads and writes pass short counts up as
// they are. Byte-range locks are Linux open-file-description locks, so two handles conflict even
// inside one process and a dead process's locks vanish with it. What a lock does not make
// coherent on a network or FUSE drive (lengths, mappings) is decided per drive (drive_access).
//
// Tests reach every failure path through the fault seam at the bottom.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dos {

// ---- drives and names -----------------------------------------------------------------------
// Re-reads MORVA_DRIVES (done once automatically on first use): entries LETTER=FOLDER (or
// LETTER:=FOLDER) parted by ';', "C=" leaving a drive unmapped. Unchecked (no error asked
// for), a malformed entry is passed over and a folder that does not exist is a drive that is
// not ready. Checked, an entry without '=', a letter outside A to Z or a folder that does not
// exist gives false with one line naming the entry; the map is then not to be used.
bool load_drive_map(std::string* error = nullptr);
// Host directory of drive letter (A-Z), or empty when unmapped.
std::string drive_root(char letter);
// Printable drive map, "C=/path;D=/other".
std::string describe_drive_map();
// Resolves a DOS path to a host path. For must_exist=false the last component may be missing
// (it is then taken as written). Returns false for an unmapped drive or a missing directory.
bool resolve(const char* dos_path, std::string* host_path, bool must_exist = true);

// ---- what a lock makes coherent, per drive --------------------------------------------------
// Each drive is judged when the drive map is loaded, by the file system its folder lies on
// (statfs). On a local one every program sees the same pages and the same file attributes. On a
// network or FUSE one (NFS, SMB/CIFS, FUSE and so GlusterFS, Ceph, 9p, AFS, Coda) each host keeps
// copies of its own: a byte-range lock orders reads and writes between hosts (a read under a lock
// sees what another host wrote before it let go, on a FUSE mount only with direct I/O), but it
// refreshes neither the length a host's attribute cache gives nor another host's view of a shared
// mapping. There length() asks the file server each time, and files are mapped only when
// MORVA_MAP=on says so (auto, the default, maps them on local drives only).
struct DriveAccess {
    bool mapped = false;     // a drive letter with a folder
    bool network = false;    // a network or FUSE file system
    std::string file_system;  // "local", or the network kind: "nfs", "smb", "fuse", ...
    bool maps = false;       // map_start, write_known and read_known may map its files
};
DriveAccess drive_access(char letter);
// The kind of network or FUSE file system a statfs f_type names, or null for any other.
const char* network_file_system(long f_type);
// Printable, for the start-up line: "C: local, mapped; D: network (fuse), not mapped".
std::string describe_drive_access();

// ---- files ----------------------------------------------------------------------------------
int16_t open_existing(const char* dos_path);  // handle >= 0, or -1
int16_t close(int16_t handle);                // 0 or -1
// Whether two open handles reach the same host file (by any two names).
bool same_file(int16_t a, int16_t b);
// Whether the file an open handle reaches lies in the folder of `dos_name` (links followed on
// both sides): false for a file that a link beside that name reaches in another folder.
bool lies_in_folder_of(int16_t handle, const char* dos_name);
// Whether the name a handle was opened by still reaches the file it holds (the same device and
// inode): false once another file was put in its place (renamed over it) or it was moved or
// removed. A stat, no directory read. `length`, when given, gets what length() would give.
bool still_named(int16_t handle, int32_t* length = nullptr);
int32_t read_at(int16_t handle, int32_t offset, void* buffer, int32_t count);   // bytes or -1
int32_t write_at(int16_t handle, int32_t offset, const void* buffer, int32_t count);
// Bytes, or -1. On a network drive asked of the file server itself (statx forcing a fresh
// look), not taken from this host's attribute cache, which another host's append leaves stale.
int32_t length(int16_t handle);
int16_t set_length(int16_t handle, int32_t new_length);  // 0 or -1
// Writes what the handle wrote so far through to the disk, with its length but not its times
// (fdatasync). 0 or -1.
int16_t sync(int16_t handle);

// The first `size` bytes of a file, mapped shared for writing with plain stores: a mapped
// write is in the file the moment it is made (other processes read it, a killed process's
// writes stay, sync writes it through), without a system call. The blocks are reserved first,
// so that a full disk refuses the mapping rather than a write into it; the file grows to
// `size` when shorter and is never cut while mapped. Null when the host cannot (the caller
// writes with write_at instead), or when the handle is mapped already. A mapping goes with
// unmap, or when its handle closes (it would keep the open file, and its locks, alive).
struct Mapping {
    uint8_t* bytes = nullptr;
    int32_t size = 0;
};
Mapping map_start(int16_t handle, int32_t size);
void unmap(Mapping* mapping);
// write_at through a mapping (offset + count within its size), counted by the fault seam as a
// write. Bytes written, or -1.
int32_t write_mapped(int16_t handle, const Mapping& mapping, int32_t offset, const void* buffer,
                     int32_t count);
// write_at into the part of a file that the caller knows the file holds: its first `known`
// bytes, known under a lock that keeps every other writer from cutting the file. Within them,
// a page this stretch (start_known) has reached before is written by a store through a shared
// mapping of the file, made and widened here as needed, without a system call; the first reach
// of a page, a write past `known` (one that lengthens the file), or a file the host cannot map
// is write_at. To the fault seam, to readers and to sync it is write_at either way. A store the
// file no longer backs (another program cut it short regardless) is made again with write_at,
// but only in the pages wholly past the new end: one past it inside the page that holds the end
// raises nothing and is lost (and a read there gives zeros, not a short count), so `known` must
// hold. Bytes written, or -1.
int32_t write_known(int16_t handle, int32_t known, int32_t offset, const void* buffer, int32_t count);
// How read_known read: through a system call, with the mapping not serving these bytes;
// through a system call that reached their pages, so that the next read of them is a copy from
// the mapping; or as a copy from it. A caller keeping copies of its own need keep only the first.
enum class KnownRead { call, call_reaching, mapping };
// read_at from the part of a file the caller knows it holds, as for write_known: a copy from
// the handle's mapping for a page reached before, else read_at; a copy of nothing but zeros
// (what a page past the end of a file cut short shows) is read again with read_at. Bytes read,
// or -1.
int32_t read_known(int16_t handle, int32_t known, int32_t offset, void* buffer, int32_t count,
                   KnownRead* how = nullptr);
// Starts a stretch of known length anew: no page of the handle's file counts as reached.
void start_known(int16_t handle);
// Whether write_known and read_known can go through a mapping of the handle's file: false once
// the host refused to map it, or where its drive may not be mapped (drive_access), which holds
// until the handle is closed.
bool maps(int16_t handle);
// Opens a file for read and write, making it (empty) when it does not exist. Handle or -1.
int16_t open_always(const char* dos_path);
// Gives a file another name in its folder, replacing a file of that name. 0 or -1.
int16_t rename(const char* from_dos_path, const char* to_dos_path);
// Removes a file's name (a handle open on it keeps the file). 0 or -1.
int16_t remove(const char* dos_path);
// Writes the folder holding the named file through to the disk (fsync of the folder), so that
// the names made, changed and removed in it survive a power cut. 0 or -1.
int16_t sync_folder(const char* dos_path);
// The host's words for why the last failed write, sync, length change or open failed.
std::string last_error_text();

// ---- byte-range locks -----------------------------------------------------------------------
// Readers share a range; a writer holds it alone. Another handle's or process's lock conflicts
// with a shared one only when either of them is exclusive.
enum class Lock { granted, refused, no_service, failed, timed_out };
enum class LockMode { exclusive, shared };
// wait: try again until granted, for at most settings().lock_timeout_seconds (0: no limit),
// then timed_out. refused means another handle or process holds part of the range (without
// waiting). Asking again for a range this handle holds changes its mode in place. A wait that
// a signal ends (the server's termination signals) gives up as failed, so a process stuck
// behind another's lock can still be stopped through its own path.
Lock lock(int16_t handle, int32_t offset, int32_t length, bool wait,
          LockMode mode = LockMode::exclusive);
Lock unlock(int16_t handle, int32_t offset, int32_t length);

// What a waiting lock does between its tries: pause up to `ms` milliseconds, and give false
// when a signal asks the program to end (the wait then fails). The server reads its clients'
// input meanwhile; without a pause set, the wait sleeps and a handled signal ends it.
using LockPause = std::function<bool(int ms)>;
void set_lock_pause(LockPause pause);

// ---- the program ----------------------------------------------------------------------------
// The running program's name, without folder or extension, as its messages on stderr begin.
const char* program_name();

// ---- clock --------------------------------------------------------------------------------
struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime now();

// ---- fault seam (tests only) ----------------------------------------------------------------
// Each counter, when above zero, makes that many of the next calls fail in the given way, then
// counts itself down. A count of -1 fails every call until reset.
struct Faults {
    int short_read = 0;      // read_at returns half the bytes (0 for one byte)
    int short_write = 0;     // write_at writes half the bytes
    int refuse_lock = 0;     // lock answers refused (as if another process held the range)
    int fail_lock = 0;       // lock answers failed
    int no_lock_service = 0; // lock and unlock answer no_service
    int fail_unlock = 0;     // unlock answers failed
    int fail_set_length = 0; // set_length fails
    int fail_length = 0;     // length fails
    int fail_alloc = 0;      // consulted by the engine's allocator
    int fail_open = 0;       // open_existing fails
    int fail_write = 0;      // write_at fails outright (an I/O error)
    int fail_sync = 0;       // sync fails
    int fail_write_after = 0;  // when above zero, the write after that many more fails (ENOSPC)
    // Crash simulation, on the model of SQLite's crash-test file layer. When above zero, the
    // process ends (_exit(kCrashExit)) right after that many more writes, syncs, length
    // changes, renames, removals and folder syncs; with tear_at_crash the last write lands only
    // half; with drop_unsynced every write and length change not yet synced is undone first, as
    // a power cut would lose it; with drop_unsynced_names too every file made, renamed or
    // removed since the last sync_folder of its folder, last first.
    int crash_after = 0;
    bool tear_at_crash = false;
    bool drop_unsynced = false;
    bool drop_unsynced_names = false;
    // With drop_unsynced: only the unsynced writes of files whose name ends so are lost, as when
    // the disk had written the others back before the cut. Null: every file's.
    const char* lose_only = nullptr;
};
constexpr int kCrashExit = 86;
// Ends the process here as a staged crash would (undoing unsynced writes with drop_unsynced).
[[noreturn]] void simulate_crash();
Faults& faults();
void reset_faults();
// Consumes one fault of a counter: true when the call should fail.
bool take_fault(int& counter);

}  // namespace dos
