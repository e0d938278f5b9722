// Drives and DOS path names: the drive map from MORVA_DRIVES and the resolution of a DOS path to
// a host path, one component at a time, case-insensitively as DOS names are.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "platform/dos/dos_state.h"

namespace dos {

DosState& state() {
    static DosState s;
    return s;
}

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string working_directory() {
    std::string dir;
    if (char* cwd = getcwd(nullptr, 0)) {
        dir = cwd;
        std::free(cwd);
    }
    return dir;
}

// A root is kept absolute and without a trailing slash.
std::string normalise_root(const std::string& path, const std::string& cwd) {
    std::string root = path;
    if (root.empty()) return root;
    if (root[0] != '/') root = cwd + "/" + root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string join(const std::string& root, const std::vector<std::string>& parts) {
    std::string path = root;
    for (const std::string& p : parts) {
        if (path.empty() || path.back() != '/') path += '/';
        path += p;
    }
    return path;
}

bool equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::toupper(static_cast<unsigned char>(*a)) !=
            std::toupper(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of dir that the DOS name stands for: an exact match wins, else the first
// case-insensitive match in byte order, so the answer does not depend on directory order.
bool find_entry(const std::string& dir, const std::string& name, std::string* found) {
    struct stat st;
    std::string exact = join(dir, {name});
    if (::lstat(exact.c_str(), &st) == 0) {
        *found = name;
        return true;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool any = false;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!equal_nocase(e->d_name, name.c_str())) continue;
        if (!any || std::strcmp(e->d_name, found->c_str()) < 0) *found = e->d_name;
        any = true;
    }
    ::closedir(d);
    return any;
}

// The path with every link followed, or empty when some part of it is missing.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// `path` below `root` (both real paths), as a relative path; "." for the root itself. False
// when it lies elsewhere.
bool below(const std::string& root, const std::string& path, std::string* relative) {
    if (root.empty() || path.empty()) return false;
    if (path == root) {
        *relative = ".";
        return true;
    }
    const std::string prefix = root == "/" ? root : root + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    *relative = path.substr(prefix.size());
    return true;
}

// Whether the name, with its links followed, stays in the drive's folder. A last part that is
// missing (a name about to be made) is judged by its folder.
bool stays_in_drive(const std::string& root, const std::string& path, bool last_missing) {
    const std::string real_root = real_path(root);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string real = last_missing ? real_path(folder) : real_path(path);
    std::string relative;
    return below(real_root, real, &relative);
}

int openat2_beneath(int dir, const std::string& relative, int flags, uint64_t resolve_flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = resolve_flags;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::vector<std::string> split(const char* p) {
    std::vector<std::string> parts;
    std::string cur;
    for (; *p; ++p) {
        if (*p == '\\' || *p == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// File systems whose hosts each keep their own cached attributes and pages. Cluster file systems
// that keep every node's caches coherent themselves (OCFS2, GFS2, Lustre) count as local.
struct NetworkFileSystem {
    long f_type;
    const char* kind;
};
constexpr NetworkFileSystem kNetworkFileSystems[] = {
    {NFS_SUPER_MAGIC, "nfs"},
    {SMB_SUPER_MAGIC, "smb"},
    {CIFS_SUPER_MAGIC, "smb"},
    {SMB2_SUPER_MAGIC, "smb"},
    {FUSE_SUPER_MAGIC, "fuse"},  // GlusterFS, sshfs, and any other FUSE file system
    {CEPH_SUPER_MAGIC, "ceph"},
    {V9FS_MAGIC, "9p"},
    {AFS_SUPER_MAGIC, "afs"},
    {AFS_FS_MAGIC, "afs"},
    {CODA_SUPER_MAGIC, "coda"},
};

// The network kind of the file system a folder lies on, or null (local, or not there).
const char* network_kind_of(const std::string& folder) {
    struct statfs sf {};
    if (folder.empty() || ::statfs(folder.c_str(), &sf) != 0) return nullptr;
    return network_file_system(static_cast<long>(sf.f_type));
}

}  // namespace

const char* network_file_system(long f_type) {
    // statfs gives f_type sign-extended on some hosts; the magic numbers are 32-bit.
    const uint32_t magic = static_cast<uint32_t>(f_type);
    for (const NetworkFileSystem& n : kNetworkFileSystems) {
        if (static_cast<uint32_t>(n.f_type) == magic) return n.kind;
    }
    return nullptr;
}

DriveAccess drive_access(char letter) {
    ensure_drives();
    DriveAccess a;
    if (!std::isalpha(static_cast<unsigned char>(letter))) return a;
    const int drive = std::toupper(static_cast<unsigned char>(letter)) - 'A';
    a.mapped = !state().roots[drive].empty();
    const char* kind = state().network_kind[drive];
    a.network = kind != nullptr;
    a.file_system = kind ? kind : "local";
    const MapMode mode = settings().map;
    a.maps = a.mapped && (mode == MapMode::on || (mode == MapMode::automatic && !a.network));
    return a;
}

std::string describe_drive_access() {
    ensure_drives();
    std::string text;
    for (int d = 0; d < kDriveCount; ++d) {
        const DriveAccess a = drive_access(static_cast<char>('A' + d));
        if (!a.mapped) continue;
        if (!text.empty()) text += "; ";
        text += static_cast<char>('A' + d);
        text += a.network ? ": network (" + a.file_system + ")" : std::string(": local");
        text += a.maps ? ", mapped" : ", not mapped";
    }
    return text;
}

int drive_of(const char* dos_path) {
    ensure_drives();
    if (dos_path && std::isalpha(static_cast<unsigned char>(dos_path[0])) && dos_path[1] == ':')
        return std::toupper(static_cast<unsigned char>(dos_path[0])) - 'A';
    return state().current_drive;
}

bool load_drive_map(std::string* error) {
    DosState& s = state();
    s.drives_loaded = true;
    s.roots.fill("");
    s.network_kind.fill(nullptr);
    s.current_dir.fill("");
    s.current_drive = kDriveC;
    const std::string cwd = working_directory();
    bool c_given = false;
    std::array<bool, kDriveCount> given{};
    if (const char* env = std::getenv("MORVA_DRIVES")) {
        std::string map = env;
        size_t start = 0;
        while (start <= map.size()) {
            size_t end = map.find(';', start);
            if (end == std::string::npos) end = map.size();
            std::string entry = trim(map.substr(start, end - start));
            start = end + 1;
            if (entry.empty()) continue;  // "C=/a;" and ";;" are only separators
            auto bad = [&](const std::string& why) {
                if (error != nullptr) *error = "MORVA_DRIVES entry \"" + entry + "\": " + why;
                return error == nullptr;
            };
            // "X=path" (also "X:=path"); without a check anything else is passed over.
            size_t eq = entry.find('=');
            if (eq == std::string::npos) {
                if (bad("expected LETTER=FOLDER")) continue;
                return false;
            }
            std::string letter = trim(entry.substr(0, eq));
            if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
            const char up = letter.size() == 1 ? static_cast<char>(letter[0] & ~0x20) : 0;
            if (up < 'A' || up > 'Z') {
                if (bad("the drive letter must be A to Z")) continue;
                return false;
            }
            int drive = up - 'A';
            // A letter given twice would leave one of its folders unserved without a word.
            if (given[drive]) {
                if (bad(std::string("drive ") + up + ": is given twice")) continue;
                return false;
            }
            given[drive] = true;
            // "C=" leaves a drive unmapped on purpose.
            const std::string root = normalise_root(trim(entry.substr(eq + 1)), cwd);
            // Unchecked (the installers), a missing folder is a drive that is not ready.
            if (!root.empty() && !is_directory(root) && !bad(root + " is not a folder"))
                return false;
            s.roots[drive] = root;
            if (drive == kDriveC) c_given = true;
        }
    }
    if (!c_given) s.roots[kDriveC] = normalise_root(cwd, cwd);
    for (int d = 0; d < kDriveCount; ++d) s.network_kind[d] = network_kind_of(s.roots[d]);
    return true;
}

void ensure_drives() {
    if (!state().drives_loaded) load_drive_map();
}

std::string drive_root(char letter) {
    ensure_drives();
    if (!std::isalpha(static_cast<unsigned char>(letter))) return "";
    return state().roots[std::toupper(static_cast<unsigned char>(letter)) - 'A'];
}

std::string describe_drive_map() {
    ensure_drives();
    std::string text;
    for (int d = 0; d < kDriveCount; ++d) {
        if (state().roots[d].empty()) continue;
        if (!text.empty()) text += ';';
        text += static_cast<char>('A' + d);
        text += '=';
        text += state().roots[d];
    }
    return text;
}

bool resolve(const char* dos_path, std::string* host_path, bool must_exist) {
    ensure_drives();
    if (!dos_path) return false;
    DosState& s = state();
    const char* p = dos_path;
    int drive = s.current_drive;
    if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        drive = std::toupper(static_cast<unsigned char>(p[0])) - 'A';
        p += 2;
    }
    const std::string& root = s.roots[drive];
    if (root.empty()) return false;

    std::vector<std::string> parts;
    if (*p != '\\' && *p != '/') parts = split(s.current_dir[drive].c_str());
    std::vector<std::string> names = split(p);
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        if (name == ".") continue;
        if (name == "..") {
            // Held at the root, as DOS does.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        std::string dir = join(root, parts);
        std::string found;
        if (find_entry(dir, name, &found)) {
            parts.push_back(found);
        } else if (k + 1 == names.size() && !must_exist && is_directory(dir)) {
            parts.push_back(name);
        } else {
            return false;
        }
    }
    std::string path = join(root, parts);
    if (must_exist && parts.empty() && !is_directory(path)) return false;
    // A link that leads out of the drive's folder is no name of the drive. (The drive's folder
    // itself may be a link.)
    if (!parts.empty()) {
        struct stat st;
        const bool missing = !must_exist && ::lstat(path.c_str(), &st) != 0;
        if (!stays_in_drive(root, path, missing)) return false;
    }
    if (host_path) *host_path = path;
    return true;
}

int open_in_drive(const char* dos_path, int flags, std::string* host_path) {
    std::string host;
    if (!resolve(dos_path, &host, true)) return -1;
    if (host_path) *host_path = host;
    const std::string& root = state().roots[drive_of(dos_path)];
    std::string relative = host.size() > root.size() ? host.substr(root.size()) : ".";
    while (relative.size() > 1 && relative.front() == '/') relative.erase(0, 1);
    // The check above looked at the names; the open itself must not go elsewhere should a link
    // be swapped in meanwhile: the kernel resolves beneath the drive's folder.
    int dir;
    do {
        dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) return -1;
    int fd = openat2_beneath(dir, relative, flags, RESOLVE_BENEATH);
    if (fd < 0 && errno == EXDEV) {
        // An absolute link, or one through "..": followed here, and opened by its real name
        // below the drive's real folder, with no link left to follow.
        std::string inside;
        if (below(real_path(root), real_path(host), &inside))
            fd = openat2_beneath(dir, inside, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    } else if (fd < 0 && errno == ENOSYS) {
        // A kernel without openat2 (before 5.6): the name check above is all there is.
        do {
            fd = ::openat(dir, relative.c_str(), flags);
        } while (fd < 0 && errno == EINTR);
    }
    ::close(dir);
    return fd;
}

}  // namespace dos
