// The socket-path rule, the instance lock and the listening socket.
#include "platform/gateway/socket_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gateway {

namespace {

// "/run/x/dde.sock" gives "/run/x", "/dde.sock" gives "/", and a bare "dde.sock" gives ".", the
// current folder.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A variable that is set but empty counts as unset.
bool explicit_path() {
    const char* chosen = std::getenv("MORVA_SOCKET");
    return chosen != nullptr && chosen[0] != 0;
}

// The process id in a lock file, 0 when it holds none (its holder may not have written it yet).
long ReadPid(int fd) {
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // The newline is demanded because it is written last: "4242\n" gives 4242, while a number cut
    // short before its newline gives 0 rather than the id of some other process.
    return end != text && *end == '\n' && pid > 0 ? pid : 0;
}

// One byte less than the field, kept for the closing zero.
constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace

// The first that is set and not empty wins: MORVA_SOCKET, then XDG_RUNTIME_DIR, then a folder in
// /tmp that carries the user id, so that two users do not meet in one folder.
std::string socket_path() {
    if (explicit_path()) return std::getenv("MORVA_SOCKET");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != 0) return std::string(runtime) + "/morvadbf/dde.sock";
    return "/tmp/morvadbf-" + std::to_string(getuid()) + "/dde.sock";
}

bool prepare_socket_folder(const std::string& socket_path, std::string* error) {
    // Checked before anything is made: a path the socket cannot have would leave a folder behind.
    if (socket_path.empty() || socket_path.size() > MAX_SOCKET_PATH) {
        *error = "socket path too long (at most " + std::to_string(MAX_SOCKET_PATH) +
                 " bytes): " + socket_path;
        if (socket_path.empty()) *error = "the socket path is empty";
        return false;
    }
    const std::string folder = folder_of(socket_path);
    // Makes the last folder of the path only; its parents must exist. One that is already there is
    // accepted for now and must pass the checks below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link put in the folder's place is seen as a
    // link and refused, wherever it points.
    if (lstat(folder.c_str(), &st) != 0) {
        *error = "cannot examine " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = folder + " is not a folder";
        return false;
    }
    if (st.st_uid != getuid()) {
        *error = folder + " belongs to another user";
        return false;
    }
    // Whoever may write in the folder may replace the socket with one of their own.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = folder + " is open to other users (mode " + mode + "; it must be 0700)";
        return false;
    }
    return true;
}

// A file of its own, since the socket file is removed and made anew by each server and a lock on
// it would go with it.
std::string lock_path(const std::string& socket_path) {
    return socket_path + ".lock";
}

InstanceLock::~InstanceLock() {
    release();
}

// Closing the descriptor drops the lock once no other process has a copy of it. There is no
// explicit unlock, as that would also take the lock from a parent sharing the open file after a
// fork.
void InstanceLock::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

InstanceLock::State InstanceLock::acquire(const std::string& socket_path, std::string* error) {
    // An earlier lock goes first: flock treats two opens of one file as rivals even within one
    // process, so a second call would find itself the holder.
    release();
    const std::string path = lock_path(socket_path);
    // Opened without truncating, because the file may be another server's and its process id is
    // read below.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return State::kFailed;
    }
    holder_pid_ = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept because ReadPid and close may overwrite errno before the message is made.
        const int reason = errno;
        if (reason == EWOULDBLOCK) holder_pid_ = ReadPid(fd);
        close(fd);
        if (reason == EWOULDBLOCK) return State::kHeldElsewhere;
        *error = "cannot lock " + path + ": " + std::strerror(reason);
        return State::kFailed;
    }
    // For the message of a second server; the lock, not the number, decides who serves.
    const std::string pid = std::to_string(getpid()) + "\n";
    // Written only once the lock is won. Emptying the file first removes the rest of a longer
    // number; a reader that comes between the two steps finds nothing and gets 0.
    const bool recorded = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) ==
                                                       static_cast<ssize_t>(pid.size());
    (void)recorded;  // a lock file that cannot say who holds it still does its work
    // The descriptor stays open for as long as the lock is wanted; the kernel frees it when the
    // process ends, however it ends, so a lock file left behind blocks nobody.
    fd_ = fd;
    return State::kHeld;
}

ListeningSocket::~ListeningSocket() {
    Close();
}

bool ListeningSocket::Open(const std::string& path, std::string* error) {
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "socket path too long (at most " + std::to_string(sizeof address.sun_path - 1) +
                 " bytes): " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // The instance lock is ours, so a socket file here is a dead server's.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        // Only a socket is cleared away; an ordinary file or a link at this path is left alone and
        // reported.
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        if (unlink(path.c_str()) != 0) {
            *error = "cannot remove the old socket " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // bind creates the file with the mode the mask allows, 0777 less 0177 being 0600, so there is
    // no moment before chmod in which others could connect. The mask belongs to the whole process
    // and is put back at once.
    const mode_t old_mask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old_mask);
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // Remembers which file bind made, so that Close can tell it from a later one of the same name.
    if (stat(path.c_str(), &st) == 0) {
        inode_ = st.st_ino;
        device_ = st.st_dev;
    }
    fd_ = fd;
    path_ = path;
    return true;
}

// Does nothing when no descriptor is open, so it may be called again, and the destructor may
// follow an explicit call.
void ListeningSocket::Close() {
    if (fd_ < 0) return;
    Forget();
    // Remove the socket only if it is still ours.
    struct stat st {};
    // The path may by now name a socket that another server has bound; its inode or device
    // differs, and it is left in place.
    if (stat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_)
        unlink(path_.c_str());
    path_.clear();
}

// Closes the descriptor but leaves the file, for a forked child whose parent still listens. With
// fd_ at -1 a later Close, the destructor's included, returns early and does not remove the
// parent's socket.
void ListeningSocket::Forget() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// The kernel supplies the peer's user id, the client does not state it. A failed query counts as a
// stranger, and so does root unless the server runs as root.
bool peer_is_own_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

}  // namespace gateway
