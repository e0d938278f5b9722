// FatalExit.
#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win16/windows.h"

// Ends the process without exit handlers or static destructors, so streams are flushed first.
void FatalExit(int code) {
    std::fprintf(stderr, "%s: FatalExit code %d\n", program_invocation_short_name, code);
    std::fflush(nullptr);
    std::_Exit(code);
}
