// The spin a wait on a socket makes before it sleeps, for the client library waiting for an
// answer and for an engine of one client waiting for its next command: waking a process asleep
// in poll on another processor takes longer than the server takes to answer most commands.
#pragma once

#include <poll.h>

#include <cstddef>

namespace gateway {

// Polls fds without sleeping for up to spin_us microseconds (no longer than timeout_ms, -1: no
// limit), giving the processor between polls to anything else ready on it (with more
// processes than processors, the other side may be waiting for this one). poll's result: above
// 0 as soon as a descriptor is ready, 0 when the spin time is up first, below 0 on an error.
int SpinPoll(pollfd* fds, size_t count, int spin_us, int timeout_ms);

}  // namespace gateway
