// For the Windows build of the tests: the POSIX calls that test headers shared with the Linux
// tests name, so that the tests which make sense on Windows build from the same sources.
// Included ahead of every test source there (tests/support/CMakeLists.txt).
#pragma once

#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}

// The watchdog of forked children (alarm): no test that forks is built here.
inline unsigned alarm(unsigned seconds) {
    return 0;
}
