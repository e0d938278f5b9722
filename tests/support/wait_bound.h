// A bound on one wait of a test. Should the wait outlast it (a lock time-out that never runs
// out, a lock that is never granted), the process says on stderr which wait it was and ends
// with exit code 1 at once, instead of hanging until CTest's own time-out.
//
//   {
//       morva_test::WaitBound bound(10, "a wait whose time-out is 1 s");
//       EXPECT_EQ(dos::lock(a, offset, 1, true), dos::Lock::timed_out);
//   }
//
// One bound at a time (it uses the process's alarm); a forked child does not inherit it. The line
// goes to stderr as it was when the bound began: begin it before capturing stderr.
#pragma once

namespace morva_test {

class WaitBound {
  public:
    WaitBound(int seconds, const char* what);
    ~WaitBound();
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;
};

}  // namespace morva_test
