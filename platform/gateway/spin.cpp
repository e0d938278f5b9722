/*
 * Polls over and over without sleeping until a descriptor is ready, poll fails or the shorter of
 * the two time limits runs out.
 */
#include "platform/gateway/spin.h"

#include <sched.h>
#include <time.h>

#include <cstdint>

namespace gateway {

namespace {

int64_t NowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int SpinPoll(pollfd* fds, size_t count, int spin_us, int timeout_ms) {
    int64_t us = spin_us;
    // Compared in microseconds: spin_us 5000 with timeout_ms 2 spins for 2000.
    if (timeout_ms >= 0 && us > int64_t{timeout_ms} * 1000) us = int64_t{timeout_ms} * 1000;
    if (us <= 0) return 0;
    const int64_t until = NowUs() + us;
    for (;;) {
        const int ready = poll(fds, count, 0);
        if (ready != 0) return ready;
        sched_yield();
        if (NowUs() >= until) return 0;
    }
}

}  // namespace gateway
