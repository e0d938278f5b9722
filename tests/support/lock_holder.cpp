// A forked child that holds a byte-range lock; see lock_holder.h.
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morva_test {

namespace {

// Forks a child that takes the lock through its own open of the file and talks to the parent over
// two pipes. The child reports 'y' or 'n' once it has tried for the lock and 'u' once it has
// unlocked; hold() and release() block on those bytes. The lock request doesn't wait, so a range
// already held by another makes hold() fail at once.
bool set(int fd, short type, int64_t offset, int64_t length) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

[[noreturn]] void child(const std::string& path, int64_t offset, int64_t length, int after_ms,
                        bool shared, int control, int reply) {
    int fd = ::open(path.c_str(), O_RDWR);
    char ok = fd >= 0 && set(fd, shared ? F_RDLCK : F_WRLCK, offset, length) ? 'y' : 'n';
    // _exit ends the child without running the exit handlers and stream flushing it inherited from
    // the test program.
    if (write(reply, &ok, 1) != 1 || ok != 'y') _exit(1);
    struct pollfd p = {control, POLLIN, 0};
    // A negative after_ms makes poll wait without limit; a result of 0 means the time ran out.
    int r = poll(&p, 1, after_ms);  // a byte, the parent gone, or the hold time over
    char c = 0;
    // Readable but with no byte means the parent's end is closed, so the child leaves.
    if (r > 0 && read(control, &c, 1) != 1) _exit(0);
    set(fd, F_UNLCK, offset, length);
    char done = 'u';
    // After a timed unlock this byte waits in the pipe, so a later release() still finds its 'u'.
    if (write(reply, &done, 1) != 1) _exit(0);
    // Stay alive with the file open: only the unlock may free a waiter, not the exit.
    while (read(control, &c, 1) > 0) {
    }
    _exit(0);
}

}  // namespace

LockHolder::~LockHolder() {
    kill();
}

bool LockHolder::hold(const std::string& host_path, int64_t offset, int64_t length,
                      int release_after_ms, bool shared) {
    // Ends any earlier child first, so one object never has two.
    kill();
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        child(host_path, offset, length, release_after_ms, shared, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    pid_ = pid;
    control_ = to_child[1];
    reply_ = from_child[0];
    char ok = 0;
    // The fields are already set, so kill() can close both pipes even when fork failed. If the
    // child dies silently, read gives 0.
    if (pid < 0 || read(reply_, &ok, 1) != 1 || ok != 'y') {
        kill();
        return false;
    }
    return true;
}

bool LockHolder::release() {
    if (pid_ <= 0) return false;
    char c = 'r';
    if (write(control_, &c, 1) != 1) return false;
    char done = 0;
    return read(reply_, &done, 1) == 1 && done == 'u';
}

void LockHolder::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Reaps the child; once this returns its descriptors are closed and the lock is gone.
        waitpid(pid_, nullptr, 0);
    }
    if (control_ >= 0) ::close(control_);
    if (reply_ >= 0) ::close(reply_);
    // Back to the starting values, so a second call or the destructor does nothing more.
    pid_ = -1;
    control_ = reply_ = -1;
}

}  // namespace morva_test
