// The DOS interface (platform/dos/dos.h) on Win32: files are the host's, opened shared for read
// and write; reads and writes are positioned calls, so a short count reaches the caller as the
// host gave it; byte-range locks are LockFileEx locks at the same offsets as on Linux, where
// Wine mirrors them as POSIX locks that conflict with the Linux build's locks both ways.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"

namespace dos {

namespace {

constexpr int16_t kFirstHandle = 5;  // 0-4 are DOS's standard devices
constexpr int kMaxHandles = 32767;

struct OpenFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string name;  // the host path its name reached when it was opened
    // The ranges the handle holds. Win32 neither changes a lock's mode in place nor unlocks
    // part of one, as the interface lets the caller do: the handle's own locks are kept here.
    std::map<std::pair<int32_t, int32_t>, LockMode> locks;
};

struct Files {
    std::vector<OpenFile> open;
    Faults faults;
    DWORD last_error = 0;
};

Files& files() {
    static Files f;
    return f;
}

int fail_with(DWORD error) {
    files().last_error = error;
    return -1;
}

OpenFile* find(int16_t handle) {
    std::vector<OpenFile>& open = files().open;
    if (handle < 0 || static_cast<size_t>(handle) >= open.size()) return nullptr;
    OpenFile& f = open[handle];
    return f.handle != INVALID_HANDLE_VALUE ? &f : nullptr;
}

OVERLAPPED at(int64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Counts one write, sync or length change towards a staged crash; true when it is the last.
bool crash_due() {
    int& left = files().faults.crash_after;
    return left > 0 && --left == 0;
}

int16_t open_host(const char* dos_path, bool create) {
    if (take_fault(faults().fail_open)) return -1;
    std::string host;
    if (!resolve(dos_path, &host, false)) return fail_with(ERROR_PATH_NOT_FOUND);
    const HANDLE h = CreateFileA(host.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with(GetLastError());
    std::vector<OpenFile>& open = files().open;
    if (open.size() < static_cast<size_t>(kFirstHandle)) open.resize(kFirstHandle);
    for (size_t n = kFirstHandle; n < open.size(); ++n) {
        if (open[n].handle == INVALID_HANDLE_VALUE) {
            open[n] = OpenFile{h, host, {}};
            return static_cast<int16_t>(n);
        }
    }
    if (open.size() >= static_cast<size_t>(kMaxHandles)) {
        CloseHandle(h);
        return -1;
    }
    open.push_back(OpenFile{h, host, {}});
    return static_cast<int16_t>(open.size() - 1);
}

}  // namespace

void simulate_crash() {
    std::_Exit(kCrashExit);
}

std::string last_error_text() {
    const DWORD error = files().last_error;
    if (error == 0) return "unknown reason";
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(error) : s;
}

int open_handle_count() {
    int n = 0;
    for (const OpenFile& f : files().open) n += f.handle != INVALID_HANDLE_VALUE;
    return n;
}

int16_t open_existing(const char* dos_path) {
    return open_host(dos_path, false);
}

int16_t open_always(const char* dos_path) {
    return open_host(dos_path, true);
}

int16_t rename(const char* from_dos_path, const char* to_dos_path) {
    std::string from, to;
    if (!resolve(from_dos_path, &from, true) || !resolve(to_dos_path, &to, false))
        return static_cast<int16_t>(fail_with(ERROR_FILE_NOT_FOUND));
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return static_cast<int16_t>(fail_with(GetLastError()));
    if (crash_due()) simulate_crash();
    return 0;
}

int16_t remove(const char* dos_path) {
    std::string host;
    if (!resolve(dos_path, &host, true))
        return static_cast<int16_t>(fail_with(ERROR_FILE_NOT_FOUND));
    if (!DeleteFileA(host.c_str())) return static_cast<int16_t>(fail_with(GetLastError()));
    if (crash_due()) simulate_crash();
    return 0;
}

// NTFS journals its names itself and Win32 cannot flush a folder: a rename or removal is made
// to last through MOVEFILE_WRITE_THROUGH and the file system. What stays is the crash point.
int16_t sync_folder(const char* dos_path) {
    std::string host;
    if (!resolve(dos_path, &host, false))
        return static_cast<int16_t>(fail_with(ERROR_PATH_NOT_FOUND));
    if (take_fault(faults().fail_sync)) return static_cast<int16_t>(fail_with(ERROR_WRITE_FAULT));
    if (crash_due()) simulate_crash();
    return 0;
}

int16_t close(int16_t handle) {
    OpenFile* f = find(handle);
    if (f == nullptr) return -1;
    const BOOL closed = CloseHandle(f->handle);  // its locks go with it
    *f = OpenFile{};
    return closed ? 0 : -1;
}

bool same_file(int16_t a, int16_t b) {
    OpenFile* fa = find(a);
    OpenFile* fb = find(b);
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (fa == nullptr || fb == nullptr || !GetFileInformationByHandle(fa->handle, &ia) ||
        !GetFileInformationByHandle(fb->handle, &ib))
        return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool still_named(int16_t handle, int32_t* file_length) {
    if (file_length) *file_length = length(handle);
    OpenFile* f = find(handle);
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    if (f == nullptr || !GetFileInformationByHandle(f->handle, &held)) return true;
    // Opened for no access, the name's file is only looked at.
    const HANDLE h = CreateFileA(f->name.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool looked = GetFileInformationByHandle(h, &named) != 0;
    CloseHandle(h);
    return !looked || (named.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                       named.nFileIndexHigh == held.nFileIndexHigh &&
                       named.nFileIndexLow == held.nFileIndexLow);
}

namespace {

// The path the system reaches through a handle, links followed.
std::string final_path(HANDLE h) {
    char path[MAX_PATH * 2];
    const DWORD n = GetFinalPathNameByHandleA(h, path, sizeof path, FILE_NAME_NORMALIZED);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool same_text_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(),
                                                  static_cast<int>(a.size()), b.data(),
                                                  static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace

bool lies_in_folder_of(int16_t handle, const char* dos_name) {
    OpenFile* f = find(handle);
    std::string named;
    if (f == nullptr || !resolve(dos_name, &named, false)) return false;
    const std::string held = final_path(f->handle);
    const HANDLE folder = CreateFileA(folder_of(named).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    const std::string real = final_path(folder);
    CloseHandle(folder);
    return !held.empty() && !real.empty() && same_text_nocase(folder_of(held), real);
}

int32_t read_at(int16_t handle, int32_t offset, void* buffer, int32_t count) {
    OpenFile* f = find(handle);
    if (f == nullptr || offset < 0 || count < 0) return -1;
    if (take_fault(faults().short_read)) count /= 2;
    if (count == 0) return 0;
    OVERLAPPED o = at(offset);
    DWORD n = 0;
    if (!ReadFile(f->handle, buffer, static_cast<DWORD>(count), &n, &o)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return fail_with(GetLastError());
    }
    return static_cast<int32_t>(n);
}

int32_t write_at(int16_t handle, int32_t offset, const void* buffer, int32_t count) {
    OpenFile* f = find(handle);
    if (f == nullptr || offset < 0 || count < 0) return -1;
    DWORD error = 0;
    if (take_fault(faults().fail_write)) error = ERROR_WRITE_FAULT;
    if (!error && faults().fail_write_after > 0 && --faults().fail_write_after == 0)
        error = ERROR_DISK_FULL;
    if (error) return fail_with(error);
    if (take_fault(faults().short_write)) count /= 2;
    const bool crash = crash_due();
    if (crash && faults().tear_at_crash) count /= 2;
    OVERLAPPED o = at(offset);
    DWORD n = 0;
    const BOOL wrote = count == 0 || WriteFile(f->handle, buffer, static_cast<DWORD>(count), &n, &o);
    const DWORD why = wrote ? 0 : GetLastError();
    if (crash) simulate_crash();
    if (!wrote) return fail_with(why);
    // A short count with no error is a full disk; say so when asked why.
    if (static_cast<int32_t>(n) < count) files().last_error = ERROR_DISK_FULL;
    return static_cast<int32_t>(n);
}

int32_t length(int16_t handle) {
    OpenFile* f = find(handle);
    if (f == nullptr || take_fault(faults().fail_length)) return -1;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f->handle, &size) || size.QuadPart > INT32_MAX) return -1;
    return static_cast<int32_t>(size.QuadPart);
}

int16_t set_length(int16_t handle, int32_t new_length) {
    OpenFile* f = find(handle);
    if (f == nullptr || new_length < 0 || take_fault(faults().fail_set_length)) return -1;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = new_length;
    const BOOL set = SetFileInformationByHandle(f->handle, FileEndOfFileInfo, &end, sizeof end);
    const DWORD why = set ? 0 : GetLastError();
    if (crash_due()) simulate_crash();
    return set ? 0 : static_cast<int16_t>(fail_with(why));
}

int16_t sync(int16_t handle) {
    OpenFile* f = find(handle);
    if (f == nullptr) return static_cast<int16_t>(fail_with(ERROR_INVALID_HANDLE));
    if (take_fault(faults().fail_sync)) return static_cast<int16_t>(fail_with(ERROR_WRITE_FAULT));
    if (!FlushFileBuffers(f->handle)) return static_cast<int16_t>(fail_with(GetLastError()));
    if (crash_due()) simulate_crash();
    return 0;
}

// No mappings here: the callers write and read with system calls, as they do for a file the
// Linux host cannot map (MORVA_MAP=off).
Mapping map_start(int16_t handle, int32_t size) {
    return Mapping{};
}

void unmap(Mapping* mapping) {
    *mapping = Mapping{};
}

int32_t write_mapped(int16_t handle, const Mapping& mapping, int32_t offset, const void* buffer,
                     int32_t count) {
    return -1;  // no mapping is ever given out
}

int32_t write_known(int16_t handle, int32_t known, int32_t offset, const void* buffer, int32_t count) {
    return write_at(handle, offset, buffer, count);
}

int32_t read_known(int16_t handle, int32_t known, int32_t offset, void* buffer, int32_t count,
                   KnownRead* how) {
    if (how != nullptr) *how = KnownRead::call;
    return read_at(handle, offset, buffer, count);
}

void start_known(int16_t handle) {}

bool maps(int16_t handle) {
    return false;
}

namespace {

// The longest pause between two tries of a waiting lock.
constexpr int kLongestPauseMs = 20;

LockPause& lock_pause() {
    static LockPause pause;
    return pause;
}

Lock set_lock(HANDLE h, int32_t offset, int32_t length, LockMode mode) {
    OVERLAPPED o = at(offset);
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (mode == LockMode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(h, flags, 0, static_cast<DWORD>(length), 0, &o)) return Lock::granted;
    switch (GetLastError()) {
        case ERROR_LOCK_VIOLATION:
        case ERROR_IO_PENDING:
            return Lock::refused;
        // The host file system offers no locks (as MS-DOS without SHARE).
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return Lock::no_service;
        default:
            return Lock::failed;
    }
}

bool clear_lock(HANDLE h, int32_t offset, int32_t length) {
    OVERLAPPED o = at(offset);
    return UnlockFileEx(h, 0, static_cast<DWORD>(length), 0, &o) != 0;
}

// One try. A range held in the other mode is given up and taken anew, since Win32 changes no
// lock's mode in place; another process may take it in between, and when this try is refused
// the old mode is taken back if it still can be.
Lock try_lock(OpenFile& f, int32_t offset, int32_t length, LockMode mode) {
    const std::pair<int32_t, int32_t> range{offset, length};
    const auto held = f.locks.find(range);
    if (held != f.locks.end() && held->second == mode) return Lock::granted;
    if (held != f.locks.end()) {
        const LockMode before = held->second;
        if (!clear_lock(f.handle, offset, length)) return Lock::failed;
        f.locks.erase(held);
        const Lock r = set_lock(f.handle, offset, length, mode);
        if (r == Lock::granted) {
            f.locks[range] = mode;
        } else if (set_lock(f.handle, offset, length, before) == Lock::granted) {
            f.locks[range] = before;
        }
        return r;
    }
    // Another range this handle holds that overlaps the new one would refuse it, as any other
    // holder would: a handle's overlapping ranges are its caller's business.
    const Lock r = set_lock(f.handle, offset, length, mode);
    if (r == Lock::granted) f.locks[range] = mode;
    return r;
}

Lock wait_for_lock(OpenFile& f, int32_t offset, int32_t length, LockMode mode) {
    using Clock = std::chrono::steady_clock;
    const int limit_s = settings().lock_timeout_seconds;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit_s);
    int pause_ms = 1;
    for (;;) {
        const Lock r = try_lock(f, offset, length, mode);
        if (r != Lock::refused) return r;
        int ms = pause_ms;
        if (limit_s > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Lock::timed_out;
            if (left.count() < ms) ms = static_cast<int>(left.count());
        }
        if (lock_pause()) {
            if (!lock_pause()(ms)) return Lock::failed;
        } else {
            Sleep(static_cast<DWORD>(ms));
        }
        pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
    }
}

}  // namespace

Lock lock(int16_t handle, int32_t offset, int32_t length, bool wait, LockMode mode) {
    OpenFile* f = find(handle);
    if (f == nullptr || offset < 0 || length <= 0) return Lock::failed;
    if (take_fault(faults().no_lock_service)) return Lock::no_service;
    if (take_fault(faults().refuse_lock)) return Lock::refused;
    if (take_fault(faults().fail_lock)) return Lock::failed;
    return wait ? wait_for_lock(*f, offset, length, mode) : try_lock(*f, offset, length, mode);
}

Lock unlock(int16_t handle, int32_t offset, int32_t length) {
    OpenFile* f = find(handle);
    if (f == nullptr || offset < 0 || length <= 0) return Lock::failed;
    if (take_fault(faults().no_lock_service)) return Lock::no_service;
    if (take_fault(faults().fail_unlock)) return Lock::failed;
    const auto held = f->locks.find({offset, length});
    if (held == f->locks.end()) return Lock::granted;  // nothing held there: nothing to give up
    if (!clear_lock(f->handle, offset, length)) return Lock::failed;
    f->locks.erase(held);
    return Lock::granted;
}

void set_lock_pause(LockPause pause) {
    lock_pause() = std::move(pause);
}

const char* program_name() {
    static const std::string name = [] {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, path, sizeof path);
        std::string n = path;
        const size_t slash = n.find_last_of("\\/");
        if (slash != std::string::npos) n = n.substr(slash + 1);
        const size_t dot = n.rfind('.');
        if (dot != std::string::npos) n = n.substr(0, dot);
        return n;
    }();
    return name.c_str();
}

LocalTime now() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

Faults& faults() {
    return files().faults;
}

void reset_faults() {
    files().faults = Faults{};
}

bool take_fault(int& counter) {
    if (counter < 0) return true;
    if (counter == 0) return false;
    --counter;
    return true;
}

}  // namespace dos
