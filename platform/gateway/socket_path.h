// Where the server's DDE socket lives, the instance lock beside it that lets one server run
// per socket path, and the listening socket itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace gateway {

// $MORVA_SOCKET when set and not empty; else $XDG_RUNTIME_DIR/morvadbf/dde.sock when that
// variable is set; else /tmp/morvadbf-<uid>/dde.sock.
std::string socket_path();

// The folder that holds the socket. A missing folder is made with mode 0700. It must be a real
// folder (not a link) belonging to the user and closed to group and others, whichever rule
// named it: whoever may write there may put a socket of their own in the server's place. A path
// too long for a socket is refused before anything is made. Gives false with a one-line reason
// otherwise.
bool prepare_socket_folder(const std::string& socket_path, std::string* error);

// The lock file beside the socket: the socket path with ".lock" behind it.
std::string lock_path(const std::string& socket_path);

// An exclusive lock on the lock file, held while the object lives (and by the kernel until the
// process ends, however it ends), so a dead server never blocks the next one.
class InstanceLock {
  public:
    enum class State { kHeld, kHeldElsewhere, kFailed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The folder must exist (prepare_socket_folder). kFailed comes with a one-line reason.
    // The holder writes its process id into the file.
    State acquire(const std::string& socket_path, std::string* error);
    void release();
    bool held() const { return fd_ >= 0; }
    // After kHeldElsewhere: the process id the holder wrote, 0 when it has not written one yet.
    long holder_pid() const { return holder_pid_; }

  private:
    int fd_ = -1;
    long holder_pid_ = 0;
};

// The socket the clients connect to, listening (non-blocking, close-on-exec) while the object
// lives. The folder must be prepared and the instance lock held: a socket file found there is
// then a dead server's and is replaced. The file is made 0600.
class ListeningSocket {
  public:
    ListeningSocket() = default;
    ~ListeningSocket();  // Close()
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // False with a one-line reason.
    bool Open(const std::string& path, std::string* error);
    int fd() const { return fd_; }
    // Stops listening and removes the socket file, if it is still the one made here.
    void Close();
    // Closes the descriptor and leaves the file: for a process forked from the one that serves.
    void Forget();

  private:
    int fd_ = -1;
    std::string path_;
    ino_t inode_ = 0;
    dev_t device_ = 0;
};

// Whether the process at the other end of a connected Unix socket runs as this user
// (SO_PEERCRED): only the server's own user is served.
bool peer_is_own_user(int fd);

}  // namespace gateway
