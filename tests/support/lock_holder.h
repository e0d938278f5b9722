// Another process holding a byte-range lock on a file, for tests of waiting and of dead holders.
// The child takes an open-file-description write lock, as another copy of the engine would,
// and keeps it until told to let go, until its hold time runs out, or until it is killed.
//
//   morva_test::LockHolder other;
//   ASSERT_TRUE(other.hold(path, 1000000000 + 5, 1, 300));  // released by itself after 300 ms
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace morva_test {

class LockHolder {
  public:
    LockHolder() = default;
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Starts the child and waits until it holds the range. release_after_ms < 0: hold until
    // release() or kill(). shared: a read lock, as a reader holds it. False when the child could
    // not take the lock.
    bool hold(const std::string& host_path, int64_t offset, int64_t length = 1,
              int release_after_ms = -1, bool shared = false);
    // Tells the child to unlock and waits until it has; the child stays alive.
    bool release();
    // Ends the child at once with SIGKILL, so the kernel drops its locks.
    void kill();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int control_ = -1;  // parent -> child
    int reply_ = -1;    // child -> parent
};

}  // namespace morva_test
