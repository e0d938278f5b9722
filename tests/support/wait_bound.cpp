// The alarm behind a WaitBound; see wait_bound.h.
#include "tests/support/wait_bound.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace morva_test {

namespace {

// Written by the constructor, read by the handler: the handler may only write it out.
char g_line[512];
size_t g_length = 0;
int g_stderr = -1;  // stderr as it was when the bound began (a test may capture it later)
struct sigaction g_previous;

void on_alarm(int) {
    if (::write(g_stderr >= 0 ? g_stderr : STDERR_FILENO, g_line, g_length) < 0) {
        // Nothing more can be said.
    }
    ::_exit(1);
}

}  // namespace

WaitBound::WaitBound(int seconds, const char* what) {
    const int n = std::snprintf(g_line, sizeof g_line,
                                "\nFAILED: still waiting after %d s, the bound of this wait: %s\n",
                                seconds, what);
    g_length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof g_line - 1);
    g_stderr = ::dup(STDERR_FILENO);
    struct sigaction a {};
    a.sa_handler = on_alarm;
    sigemptyset(&a.sa_mask);
    ::sigaction(SIGALRM, &a, &g_previous);
    ::alarm(static_cast<unsigned>(seconds));
}

WaitBound::~WaitBound() {
    ::alarm(0);
    ::sigaction(SIGALRM, &g_previous, nullptr);
    if (g_stderr >= 0) ::close(g_stderr);
    g_stderr = -1;
}

}  // namespace morva_test
