// The instance mutex of the program entry (win32.h).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/win32/win32.h"

namespace win32 {

bool AnotherInstanceRuns(const char* name) {
    // Kept for the process's life; the system gives it up when the process ends, however.
    const std::string mutex = std::string("Local\\") + name + "-instance";
    const HANDLE held = CreateMutexA(nullptr, TRUE, mutex.c_str());
    if (held != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (held != nullptr) CloseHandle(held);
    return true;
}

}  // namespace win32
