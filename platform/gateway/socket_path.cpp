// The socket-path rule and the instance lock.
#include "platform/gateway/socket_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gateway {

namespace {

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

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
    return end != text && *end == '\n' && pid > 0 ? pid : 0;
}

constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace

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
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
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

std::string lock_path(const std::string& socket_path) {
    return socket_path + ".lock";
}

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

InstanceLock::State InstanceLock::acquire(const std::string& socket_path, std::string* error) {
    release();
    const std::string path = lock_path(socket_path);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return State::kFailed;
    }
    holder_pid_ = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        if (reason == EWOULDBLOCK) holder_pid_ = ReadPid(fd);
        close(fd);
        if (reason == EWOULDBLOCK) return State::kHeldElsewhere;
        *error = "cannot lock " + path + ": " + std::strerror(reason);
        return State::kFailed;
    }
    // For the message of a second server; the lock, not the number, decides who serves.
    const std::string pid = std::to_string(getpid()) + "\n";
    const bool recorded = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) ==
                                                       static_cast<ssize_t>(pid.size());
    (void)recorded;  // a lock file that cannot say who holds it still does its work
    fd_ = fd;
    return State::kHeld;
}

}  // namespace gateway
