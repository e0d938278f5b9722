// Files, byte-range locks, the clock and the fault seam of the DOS stand-in. A handle is a 16-bit
// number standing for a host descriptor; every read and write is one positioned call, so a short
// count reaches the caller exactly as the host gave it.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "platform/dos/dos_state.h"

namespace dos {

namespace {

int last_errno = 0;

// What a look at a file tells: which file it is and its length.
struct Look {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
};

// Looks at an open file (path null) or a named one without asking for its times. A look that
// reads a file's change time makes the kernel give the next write a fine-grained time of its
// own, so that every write after such a look dirties the inode (an ext4 journal update each);
// a look on every write would double what the write costs.
bool look(int fd, const char* path, Look* out) {
    struct statx sx {};
    const int r = path ? ::statx(AT_FDCWD, path, 0, STATX_INO | STATX_SIZE, &sx)
                       : ::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE, &sx);
    if (r == 0 && (sx.stx_mask & (STATX_INO | STATX_SIZE)) == (STATX_INO | STATX_SIZE)) {
        out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        out->inode = static_cast<ino_t>(sx.stx_ino);
        out->size = static_cast<int64_t>(sx.stx_size);
        return true;
    }
    if (r != 0 && errno != ENOSYS) return false;
    struct stat st {};
    if ((path ? ::stat(path, &st) : ::fstat(fd, &st)) != 0) return false;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->size = st.st_size;
    return true;
}

int fail_with(int error) {
    last_errno = error;
    return -1;
}

// What a power cut would lose: for each file (by device and inode) written since its last sync,
// a descriptor of its own, its length at the first such write and the bytes each write replaced.
struct Unsynced {
    int fd = -1;
    off_t length = 0;
    std::vector<std::pair<off_t, std::vector<char>>> before;
};
std::map<std::pair<dev_t, ino_t>, Unsynced>& unsynced() {
    static std::map<std::pair<dev_t, ino_t>, Unsynced> files;
    return files;
}

Unsynced* unsynced_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    Unsynced& u = unsynced()[{st.st_dev, st.st_ino}];
    if (u.fd < 0) {
        u.fd = ::dup(fd);
        u.length = st.st_size;
    }
    return &u;
}

void note_unsynced_write(int fd, off_t offset, size_t count) {
    if (!state().faults.drop_unsynced) return;
    Unsynced* u = unsynced_of(fd);
    if (!u) return;
    std::vector<char> old(count);
    ssize_t n = ::pread(fd, old.data(), count, offset);
    old.resize(n > 0 ? static_cast<size_t>(n) : 0);
    u->before.emplace_back(offset, std::move(old));
}

void note_synced(int fd) {
    if (unsynced().empty()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    auto it = unsynced().find({st.st_dev, st.st_ino});
    if (it == unsynced().end()) return;
    ::close(it->second.fd);
    unsynced().erase(it);
}

// What a power cut would lose of the names: each file made, renamed or removed since the last
// sync_folder of its folder, in order. A file a rename replaced, or a removal took, is kept
// under a hidden link until then, so that it can come back.
struct NameChange {
    enum Kind { made, renamed, removed } kind;
    std::string folder;
    std::string path;   // the file made, the new name, the name removed
    std::string from;   // renamed: the old name
    std::string saved;  // the link to the file replaced or removed; empty when none
};
std::vector<NameChange>& name_changes() {
    static std::vector<NameChange> changes;
    return changes;
}

std::string folder_of(const std::string& host_path) {
    const size_t slash = host_path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host_path.substr(0, slash);
}

bool tracking_names() {
    return state().faults.drop_unsynced_names;
}

// A hidden second name of an existing file, for a change that would take its name away.
std::string save_link(const std::string& host_path) {
    static int n = 0;
    const std::string saved = folder_of(host_path) + "/.morva-unsynced-" +
                              std::to_string(::getpid()) + "-" + std::to_string(++n);
    return ::link(host_path.c_str(), saved.c_str()) == 0 ? saved : "";
}

void note_name_change(NameChange change) {
    if (tracking_names()) name_changes().push_back(std::move(change));
}

void undo_name_changes() {
    std::vector<NameChange>& changes = name_changes();
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        switch (it->kind) {
            case NameChange::made:
                ::unlink(it->path.c_str());
                break;
            case NameChange::renamed:
                if (::rename(it->path.c_str(), it->from.c_str()) != 0) break;
                if (!it->saved.empty()) ::rename(it->saved.c_str(), it->path.c_str());
                break;
            case NameChange::removed:
                if (!it->saved.empty()) ::rename(it->saved.c_str(), it->path.c_str());
                break;
        }
    }
    changes.clear();
}

void note_folder_synced(const std::string& folder) {
    std::vector<NameChange>& changes = name_changes();
    for (auto it = changes.begin(); it != changes.end();) {
        if (it->folder != folder) {
            ++it;
            continue;
        }
        if (!it->saved.empty()) ::unlink(it->saved.c_str());
        it = changes.erase(it);
    }
}

// Counts one write, sync or length change towards a staged crash; true when it is the last.
bool crash_due() {
    int& left = state().faults.crash_after;
    return left > 0 && --left == 0;
}

// Whether the file behind a descriptor has a name ending in `suffix`.
bool named_with(int fd, const char* suffix) {
    char link[64], name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, name, sizeof name - 1);
    if (n <= 0) return false;
    const size_t length = static_cast<size_t>(n), want = std::strlen(suffix);
    return length >= want && std::memcmp(name + length - want, suffix, want) == 0;
}

[[noreturn]] void crash_now() {
    if (state().faults.drop_unsynced) {
        for (auto& [key, u] : unsynced()) {
            const char* only = state().faults.lose_only;
            if (only && !named_with(u.fd, only)) continue;  // written back before the cut
            for (auto it = u.before.rbegin(); it != u.before.rend(); ++it) {
                if (::pwrite(u.fd, it->second.data(), it->second.size(), it->first) < 0) break;
            }
            if (::ftruncate(u.fd, u.length) != 0) break;
        }
    }
    if (state().faults.drop_unsynced && tracking_names()) undo_name_changes();
    ::_exit(kCrashExit);
}

}  // namespace

void simulate_crash() {
    crash_now();
}

std::string last_error_text() {
    return last_errno ? std::strerror(last_errno) : "unknown reason";
}

int host_fd(int16_t handle) {
    const std::vector<int>& fds = state().fds;
    if (handle < 0 || static_cast<size_t>(handle) >= fds.size()) return -1;
    return fds[handle];
}

int open_handle_count() {
    int n = 0;
    for (int fd : state().fds) n += fd >= 0;
    return n;
}

namespace {

int16_t open_host(const char* dos_path, bool create) {
    if (take_fault(faults().fail_open)) return -1;
    std::string host_path;
    int fd = open_in_drive(dos_path, O_RDWR | O_CLOEXEC, &host_path);
    if (fd < 0 && errno == ENOENT && create) {
        // Made by name (never through a link left in its place), then opened as any file is.
        std::string host;
        if (!resolve(dos_path, &host, false)) return fail_with(ENOENT);
        const int made = ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made < 0 && errno != EEXIST) return fail_with(errno);
        if (made >= 0) {
            ::close(made);
            note_name_change({NameChange::made, folder_of(host), host, "", ""});
        }
        fd = open_in_drive(dos_path, O_RDWR | O_CLOEXEC, &host_path);
    }
    if (fd < 0) return fail_with(errno);
    std::vector<int>& fds = state().fds;
    if (fds.size() < static_cast<size_t>(kFirstHandle)) fds.resize(kFirstHandle, -1);
    size_t h = kFirstHandle;
    while (h < fds.size() && fds[h] >= 0) ++h;
    if (h == fds.size()) {
        if (fds.size() >= static_cast<size_t>(kMaxHandles)) {
            ::close(fd);
            return -1;
        }
        fds.push_back(fd);
    }
    fds[h] = fd;
    std::vector<std::string>& names = state().names;
    if (names.size() <= h) names.resize(h + 1);
    names[h] = host_path;
    std::vector<uint8_t>& network = state().on_network;
    if (network.size() <= h) network.resize(h + 1, 0);
    network[h] = state().network_kind[drive_of(dos_path)] != nullptr;
    return static_cast<int16_t>(h);
}

}  // namespace

bool on_network_drive(int16_t handle) {
    const std::vector<uint8_t>& network = state().on_network;
    return host_fd(handle) >= 0 && static_cast<size_t>(handle) < network.size() && network[handle];
}

bool may_map(int16_t handle) {
    const MapMode mode = settings().map;
    return mode == MapMode::on || (mode == MapMode::automatic && !on_network_drive(handle));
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
        return static_cast<int16_t>(fail_with(ENOENT));
    struct stat st {};
    const std::string saved =
        tracking_names() && ::lstat(to.c_str(), &st) == 0 ? save_link(to) : "";
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        if (!saved.empty()) ::unlink(saved.c_str());
        return static_cast<int16_t>(fail_with(error));
    }
    note_name_change({NameChange::renamed, folder_of(to), to, from, saved});
    if (crash_due()) crash_now();
    return 0;
}

int16_t remove(const char* dos_path) {
    std::string host;
    if (!resolve(dos_path, &host, true)) return static_cast<int16_t>(fail_with(ENOENT));
    const std::string saved = tracking_names() ? save_link(host) : "";
    if (::unlink(host.c_str()) != 0) {
        const int error = errno;
        if (!saved.empty()) ::unlink(saved.c_str());
        return static_cast<int16_t>(fail_with(error));
    }
    note_name_change({NameChange::removed, folder_of(host), host, "", saved});
    if (crash_due()) crash_now();
    return 0;
}

int16_t sync_folder(const char* dos_path) {
    std::string host;
    if (!resolve(dos_path, &host, false)) return static_cast<int16_t>(fail_with(ENOENT));
    if (take_fault(faults().fail_sync)) return static_cast<int16_t>(fail_with(EIO));
    const std::string folder = folder_of(host);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return static_cast<int16_t>(fail_with(errno));
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (r != 0) return static_cast<int16_t>(fail_with(error));
    note_folder_synced(folder);
    if (crash_due()) crash_now();
    return 0;
}

int16_t sync(int16_t handle) {
    int fd = host_fd(handle);
    if (fd < 0) return static_cast<int16_t>(fail_with(EBADF));
    if (take_fault(faults().fail_sync)) return static_cast<int16_t>(fail_with(EIO));
    // The data and what reading it back needs (a changed length among it), not the times.
    int r;
    do {
        r = ::fdatasync(fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return static_cast<int16_t>(fail_with(errno));
    note_synced(fd);
    if (crash_due()) crash_now();
    return 0;
}

Mapping map_start(int16_t handle, int32_t size) {
    Mapping m;
    const int fd = host_fd(handle);
    if (fd < 0 || size <= 0 || !may_map(handle)) return m;
    // Reserved, not only lengthened: a store into a hole the disk has no room for would end
    // the process (SIGBUS) instead of failing.
    if (::fallocate(fd, 0, 0, size) != 0) return m;
    std::vector<Mapping>& maps = state().maps;
    if (maps.size() <= static_cast<size_t>(handle)) maps.resize(static_cast<size_t>(handle) + 1);
    if (maps[handle].bytes) return m;  // one mapping per handle
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return m;
    m.bytes = static_cast<uint8_t*>(p);
    m.size = size;
    maps[handle] = m;
    return m;
}

void unmap(Mapping* mapping) {
    if (mapping->bytes) {
        ::munmap(mapping->bytes, static_cast<size_t>(mapping->size));
        for (Mapping& m : state().maps) {
            if (m.bytes == mapping->bytes) m = Mapping{};
        }
    }
    *mapping = Mapping{};
}

namespace {

// What the fault seam does to a write of `count` bytes at `offset` (write_at and write_mapped
// alike): fail it (false, the reason kept), shorten or tear it, note it for a power cut, and say
// whether the process ends after it.
bool seam_write(int fd, int32_t offset, int32_t* count, bool* crash) {
    int error = 0;
    if (take_fault(faults().fail_write)) error = EIO;
    if (!error && faults().fail_write_after > 0 && --faults().fail_write_after == 0) error = ENOSPC;
    if (error) {
        fail_with(error);
        return false;
    }
    if (take_fault(faults().short_write)) *count /= 2;
    *crash = crash_due();
    if (*crash && faults().tear_at_crash) *count /= 2;
    note_unsynced_write(fd, offset, static_cast<size_t>(*count));
    return true;
}

// A copy into or out of a mapping whose file another program cut short (or, for a store, that a
// copy-on-write disk cannot place) raises SIGBUS: inside a guarded copy it makes that copy fail
// instead of ending the process. Any other SIGBUS goes to whatever handled it before.
// Volatile, and fenced: the compiler must not drop the store around a copy it knows.
thread_local sigjmp_buf* volatile mapped_store = nullptr;
struct sigaction previous_bus;

void on_bus(int sig, siginfo_t* info, void* context) {
    if (mapped_store) siglongjmp(*mapped_store, 1);
    if (previous_bus.sa_flags & SA_SIGINFO) {
        if (previous_bus.sa_sigaction) return previous_bus.sa_sigaction(sig, info, context);
    } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
        return previous_bus.sa_handler(sig);
    }
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

void guard_mapped_stores() {
    static const bool installed = [] {
        struct sigaction a {};
        a.sa_sigaction = on_bus;
        a.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&a.sa_mask);
        return ::sigaction(SIGBUS, &a, &previous_bus) == 0;
    }();
    (void)installed;
}

// The copy, or false when it faulted.
bool guarded_copy(void* to, const void* from, size_t n) {
    sigjmp_buf here;
    if (sigsetjmp(here, 0) != 0) {  // no mask saved: SA_NODEFER leaves SIGBUS unblocked
        mapped_store = nullptr;
        return false;
    }
    mapped_store = &here;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    mapped_store = nullptr;
    return true;
}

}  // namespace

int32_t write_mapped(int16_t handle, const Mapping& mapping, int32_t offset, const void* buffer,
                     int32_t count) {
    const int fd = host_fd(handle);
    if (fd < 0 || !mapping.bytes || offset < 0 || count < 0 || count > mapping.size - offset)
        return -1;
    bool crash = false;
    if (!seam_write(fd, offset, &count, &crash)) return -1;
    guard_mapped_stores();
    if (count > 0 && !guarded_copy(mapping.bytes + offset, buffer, static_cast<size_t>(count)))
        return fail_with(EIO);
    if (crash) crash_now();
    return count;
}

namespace {

ssize_t pread_retrying(int fd, void* buffer, int32_t count, int32_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, static_cast<size_t>(count), offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t pwrite_retrying(int fd, const void* buffer, int32_t count, int32_t offset) {
    ssize_t n;
    do {
        n = ::pwrite(fd, buffer, static_cast<size_t>(count), offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t page_size() {
    static const int64_t page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    return page;
}

std::vector<uint8_t>& reached_pages(int16_t handle) {
    std::vector<std::vector<uint8_t>>& all = state().reached;
    if (all.size() <= static_cast<size_t>(handle)) all.resize(static_cast<size_t>(handle) + 1);
    return all[handle];
}

constexpr uint8_t kRead = 1, kWritten = 2;

// Whether this stretch reached every page of [offset, offset + count) before as `how` asks
// (kWritten: written; kRead: read or written); marks them with `mark`. The first write of a
// page goes through a system call, which costs less than the fault a store into a page not yet
// in the mapping costs, and so does the first read; the later ones go through the mapping, for
// nothing.
bool reached_before(int16_t handle, int32_t offset, int32_t count, uint8_t how, uint8_t mark) {
    std::vector<uint8_t>& pages = reached_pages(handle);
    const size_t first = static_cast<size_t>(offset / page_size());
    const size_t last = static_cast<size_t>((int64_t{offset} + count - 1) / page_size());
    if (pages.size() <= last) pages.resize(last + 1, 0);
    bool all = true;
    for (size_t p = first; p <= last; ++p) {
        all = all && (pages[p] & how) != 0;
        pages[p] |= mark;
    }
    return all;
}

// The handle's mapping reaching at least `need` bytes, made or widened with room to grow (a
// mapping may reach past the end of its file; only what the caller knows is there is touched).
// Null when the host cannot map the file. A new mapping has no page in it yet.
Mapping known_mapping(int16_t handle, int fd, int32_t need) {
    std::vector<Mapping>& maps = state().maps;
    if (maps.size() <= static_cast<size_t>(handle)) maps.resize(static_cast<size_t>(handle) + 1);
    Mapping& m = maps[handle];
    if (m.bytes && m.size >= need) return m;
    if (!m.bytes && m.size < 0) return Mapping{};
    if (!may_map(handle)) {
        m.size = -1;  // refused for as long as the handle is open
        return Mapping{};
    }
    const int64_t page = page_size();
    int64_t size = std::max<int64_t>({int64_t{need} + need / 2, int64_t{m.size} * 2, 1 << 20});
    size = std::min<int64_t>((size + page - 1) / page * page, int64_t{INT32_MAX} / page * page);
    // The last bytes below 2 GiB lie past the largest whole-page mapping a 32-bit size holds.
    if (size < need) return Mapping{};
    reached_pages(handle).clear();
    if (m.bytes) {
        ::munmap(m.bytes, static_cast<size_t>(m.size));
        m = Mapping{};
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        m.size = -1;  // not tried again for this handle
        return Mapping{};
    }
    m.bytes = static_cast<uint8_t*>(p);
    m.size = static_cast<int32_t>(size);
    return m;
}

}  // namespace

int32_t write_known(int16_t handle, int32_t known, int32_t offset, const void* buffer, int32_t count) {
    const int fd = host_fd(handle);
    if (fd < 0 || offset < 0 || count <= 0 || int64_t{offset} + count > known)
        return write_at(handle, offset, buffer, count);
    const Mapping m = known_mapping(handle, fd, offset + count);
    if (!m.bytes || !reached_before(handle, offset, count, kWritten, kWritten))
        return write_at(handle, offset, buffer, count);
    bool crash = false;
    if (!seam_write(fd, offset, &count, &crash)) return -1;
    guard_mapped_stores();
    if (count > 0 && !guarded_copy(m.bytes + offset, buffer, static_cast<size_t>(count))) {
        // The file is shorter than the caller knew, or a page of it cannot be placed: the host
        // says why through a write of its own. The mapping is made again on the next write.
        Mapping gone = m;
        unmap(&gone);
        const ssize_t n = pwrite_retrying(fd, buffer, count, offset);
        if (crash) crash_now();
        if (n < 0) return fail_with(errno);
        if (n < count) last_errno = ENOSPC;
        return static_cast<int32_t>(n);
    }
    if (crash) crash_now();
    return count;
}

int32_t read_known(int16_t handle, int32_t known, int32_t offset, void* buffer, int32_t count,
                   KnownRead* how) {
    KnownRead ignored;
    if (!how) how = &ignored;
    *how = KnownRead::call;
    const int fd = host_fd(handle);
    if (fd < 0 || offset < 0 || count <= 0 || int64_t{offset} + count > known)
        return read_at(handle, offset, buffer, count);
    const Mapping m = known_mapping(handle, fd, offset + count);
    if (!m.bytes) return read_at(handle, offset, buffer, count);
    if (!reached_before(handle, offset, count, kRead | kWritten, kRead)) {
        const int32_t n = read_at(handle, offset, buffer, count);
        if (n == count) *how = KnownRead::call_reaching;
        return n;
    }
    if (take_fault(faults().short_read)) count /= 2;
    guard_mapped_stores();
    if (count > 0 && !guarded_copy(buffer, m.bytes + offset, static_cast<size_t>(count))) {
        Mapping gone = m;  // cut short after all: the host says how much is there
        unmap(&gone);
        const ssize_t n = pread_retrying(fd, buffer, count, offset);
        return n < 0 ? -1 : static_cast<int32_t>(n);
    }
    // Past the end of a file another program cut inside a page, that page reads as zeros: bytes
    // that are all zeros are read again by the host, which gives a short count there.
    const uint8_t* copied = static_cast<const uint8_t*>(buffer);
    if (count > 0 && copied[0] == 0 && std::all_of(copied, copied + count, [](uint8_t b) { return b == 0; }))
        return read_at(handle, offset, buffer, count);
    *how = KnownRead::mapping;
    return count;
}

void start_known(int16_t handle) {
    if (handle >= 0) reached_pages(handle).clear();
}

bool maps(int16_t handle) {
    const int fd = host_fd(handle);
    return fd >= 0 && known_mapping(handle, fd, 1).bytes != nullptr;
}

int16_t close(int16_t handle) {
    int fd = host_fd(handle);
    if (fd < 0) return -1;
    start_known(handle);
    if (static_cast<size_t>(handle) < state().maps.size()) {
        Mapping m = state().maps[handle];
        unmap(&m);
        state().maps[handle] = Mapping{};
    }
    state().fds[handle] = -1;
    if (static_cast<size_t>(handle) < state().names.size()) state().names[handle].clear();
    // The descriptor is gone whatever close says (EINTR included), and its locks with it.
    return ::close(fd) == 0 ? 0 : -1;
}

int32_t read_at(int16_t handle, int32_t offset, void* buffer, int32_t count) {
    int fd = host_fd(handle);
    if (fd < 0 || offset < 0 || count < 0) return -1;
    if (take_fault(faults().short_read)) count /= 2;
    const ssize_t n = pread_retrying(fd, buffer, count, offset);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t write_at(int16_t handle, int32_t offset, const void* buffer, int32_t count) {
    int fd = host_fd(handle);
    if (fd < 0 || offset < 0 || count < 0) return -1;
    bool crash = false;
    if (!seam_write(fd, offset, &count, &crash)) return -1;
    const ssize_t n = pwrite_retrying(fd, buffer, count, offset);
    if (crash) crash_now();
    if (n < 0) return fail_with(errno);
    // A short count with no error is a full disk on most hosts; say so when asked why.
    if (n < count) last_errno = ENOSPC;
    return static_cast<int32_t>(n);
}

bool still_named(int16_t handle, int32_t* file_length) {
    const int fd = host_fd(handle);
    const std::vector<std::string>& names = state().names;
    Look named, held;
    const bool looked = fd >= 0 && look(fd, nullptr, &held);
    if (file_length) {
        // The look that told the file also tells its length, where this host's is the truth.
        if (!looked || on_network_drive(handle) || held.size > INT32_MAX)
            *file_length = length(handle);
        else
            *file_length = take_fault(faults().fail_length) ? -1 : static_cast<int32_t>(held.size);
    }
    if (fd < 0 || static_cast<size_t>(handle) >= names.size() || names[handle].empty()) return true;
    if (!looked) return true;
    if (!look(-1, names[handle].c_str(), &named)) return false;
    return named.device == held.device && named.inode == held.inode;
}

bool lies_in_folder_of(int16_t handle, const char* dos_name) {
    const int fd = host_fd(handle);
    std::string named;
    if (fd < 0 || !resolve(dos_name, &named, false)) return false;
    auto folder = [](const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    };
    char held[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), held, sizeof held - 1);
    if (n <= 0) return false;
    held[n] = '\0';
    char real[PATH_MAX];
    if (::realpath(folder(named).c_str(), real) == nullptr) return false;
    return folder(held) == real;
}

bool same_file(int16_t a, int16_t b) {
    const int fa = host_fd(a), fb = host_fd(b);
    Look sa, sb;
    if (fa < 0 || fb < 0 || !look(fa, nullptr, &sa) || !look(fb, nullptr, &sb)) return false;
    return sa.device == sb.device && sa.inode == sb.inode;
}

int32_t length(int16_t handle) {
    int fd = host_fd(handle);
    if (fd < 0 || take_fault(faults().fail_length)) return -1;
    int64_t size = -1;
    if (on_network_drive(handle)) {
        // This host's cached attributes may be older than another host's append: the server is
        // asked (a round trip, about what a read costs there).
        struct statx sx {};
        const int r = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
        if (r == 0 && (sx.stx_mask & STATX_SIZE) != 0) {
            size = static_cast<int64_t>(sx.stx_size);
        } else if (r != 0 && errno != ENOSYS) {
            return -1;  // a kernel without statx falls back to fstat below
        }
    }
    if (size < 0) {
        Look held;
        if (look(fd, nullptr, &held)) size = held.size;
    }
    if (size < 0 || size > INT32_MAX) return -1;
    return static_cast<int32_t>(size);
}

int16_t set_length(int16_t handle, int32_t new_length) {
    int fd = host_fd(handle);
    if (fd < 0 || new_length < 0 || take_fault(faults().fail_set_length)) return -1;
    if (state().faults.drop_unsynced) {
        // Bytes cut off come back at a power cut along with the old length.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > new_length)
            note_unsynced_write(fd, new_length, static_cast<size_t>(st.st_size - new_length));
        unsynced_of(fd);
    }
    int r;
    do {
        r = ::ftruncate(fd, new_length);
    } while (r != 0 && errno == EINTR);
    if (crash_due()) crash_now();
    return r == 0 ? 0 : static_cast<int16_t>(fail_with(errno));
}

namespace {

// The longest pause between two tries of a waiting lock: a lock given up elsewhere is taken
// within about this long.
constexpr int kLongestPauseMs = 20;

LockPause& lock_pause() {
    static LockPause pause;
    return pause;
}

// Sleeps; a handled signal (the server's termination signals) cuts the sleep short.
bool sleep_ms(int ms) {
    return ::poll(nullptr, 0, ms) >= 0 || errno != EINTR;
}

// Open-file-description locks belong to the descriptor, not the process: two handles conflict
// even in one process, and the lock dies with the last descriptor of the description.
Lock set_lock(int fd, short type, int32_t offset, int32_t length) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    fl.l_pid = 0;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return Lock::granted;
    switch (errno) {
        case EAGAIN:
        case EACCES:
            return Lock::refused;
        // The host file system offers no locks (as MS-DOS without SHARE).
        case EINVAL:
        case ENOLCK:
        case EOPNOTSUPP:
            return Lock::no_service;
        default:
            return Lock::failed;
    }
}

// Tries again and again, pausing a little longer each time, until granted or out of time. A
// blocking request could not be given up at a time limit, nor let the program read its input
// meanwhile.
Lock wait_for_lock(int fd, short type, int32_t offset, int32_t length) {
    using Clock = std::chrono::steady_clock;
    const int limit_s = settings().lock_timeout_seconds;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit_s);
    int pause_ms = 1;
    for (;;) {
        const Lock r = set_lock(fd, type, offset, length);
        if (r != Lock::refused) return r;
        int ms = pause_ms;
        if (limit_s > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Lock::timed_out;
            if (left.count() < ms) ms = static_cast<int>(left.count());
        }
        const bool go_on = lock_pause() ? lock_pause()(ms) : sleep_ms(ms);
        if (!go_on) return Lock::failed;
        pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
    }
}

}  // namespace

Lock lock(int16_t handle, int32_t offset, int32_t length, bool wait, LockMode mode) {
    int fd = host_fd(handle);
    // A length of 0 would mean "to the end of the file and beyond" to the host.
    if (fd < 0 || offset < 0 || length <= 0) return Lock::failed;
    if (take_fault(faults().no_lock_service)) return Lock::no_service;
    // Refusal first: a refused try followed by a failing wait can then be staged.
    if (take_fault(faults().refuse_lock)) return Lock::refused;
    if (take_fault(faults().fail_lock)) return Lock::failed;
    const short type = mode == LockMode::shared ? F_RDLCK : F_WRLCK;
    return wait ? wait_for_lock(fd, type, offset, length) : set_lock(fd, type, offset, length);
}

Lock unlock(int16_t handle, int32_t offset, int32_t length) {
    int fd = host_fd(handle);
    if (fd < 0 || offset < 0 || length <= 0) return Lock::failed;
    if (take_fault(faults().no_lock_service)) return Lock::no_service;
    if (take_fault(faults().fail_unlock)) return Lock::failed;
    return set_lock(fd, F_UNLCK, offset, length);
}

void set_lock_pause(LockPause pause) {
    lock_pause() = std::move(pause);
}

const char* program_name() {
    return program_invocation_short_name;
}

LocalTime now() {
    // Every record write asks; the local time is worked out once a second.
    thread_local std::time_t last = -1;
    thread_local LocalTime known{};
    const std::time_t t = std::time(nullptr);
    if (t != last) {
        std::tm tm = {};
        localtime_r(&t, &tm);
        known = LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour,        tm.tm_min,     tm.tm_sec};
        last = t;
    }
    return known;
}

Faults& faults() {
    return state().faults;
}

void reset_faults() {
    state().faults = Faults{};
}

bool take_fault(int& counter) {
    if (counter < 0) return true;
    if (counter == 0) return false;
    --counter;
    return true;
}

}  // namespace dos
