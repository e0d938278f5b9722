// Atoms, global memory, resources, FatalExit and the program entry on Win32. Strings, cursors
// and stock objects are platform/win16/strings.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/system.h"

using namespace win32;

// ---- atoms: the system's own, 16-bit on Win32 as on Windows 3.0 --------------------------------
ATOM GlobalAddAtom(LPCSTR name) {
    if (name == nullptr || name[0] == 0 || std::strlen(name) > 255) return 0;
    return host::add_atom(name);
}

ATOM GlobalFindAtom(LPCSTR name) {
    if (name == nullptr || name[0] == 0 || std::strlen(name) > 255) return 0;
    return host::find_atom(name);
}

UINT GlobalGetAtomName(ATOM atom, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    buffer[0] = 0;
    // Integer atoms (below 0xC000) are not names the program gave.
    if (atom < 0xC000) return 0;
    const unsigned n = host::atom_name(atom, buffer, size);
    if (n == 0) buffer[0] = 0;
    return static_cast<UINT>(n);
}

ATOM GlobalDeleteAtom(ATOM atom) {
    if (atom < 0xC000) return atom;
    return host::delete_atom(atom);
}

// ---- global memory: real blocks, numbered ------------------------------------------------------
HGLOBAL GlobalAlloc(UINT flags, DWORD size) {
    SystemState& s = System();
    if (s.alloc_failure_after == 0) return 0;
    if (size > 0x00FFFFFFu) return 0;  // as on the 16-bit system the program was written for
    const host::Memory real = host::allocate(flags, size > 0 ? size : 1);
    if (real == nullptr) return 0;
    const HGLOBAL n = s.blocks.of(real, true);
    if (n == 0) {
        host::free(real);
        return 0;
    }
    if (s.alloc_failure_after > 0) --s.alloc_failure_after;
    s.block_state[n] = Block{};
    return n;
}

void* GlobalLock(HGLOBAL block) {
    const host::Memory real = System().blocks.real(block);
    return real != nullptr ? host::lock(real) : nullptr;
}

BOOL GlobalUnlock(HGLOBAL block) {
    const host::Memory real = System().blocks.real(block);
    return real != nullptr && host::unlock(real) ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL block) {
    SystemState& s = System();
    const host::Memory real = s.blocks.real(block);
    if (real == nullptr || !host::free(real)) return block;
    s.blocks.forget(block);
    s.block_state.erase(block);
    return 0;
}

DWORD GlobalSize(HGLOBAL block) {
    const host::Memory real = System().blocks.real(block);
    return real != nullptr ? host::size_of(real) : 0;
}

UINT GlobalFlags(HGLOBAL block) {
    const host::Memory real = System().blocks.real(block);
    return real != nullptr ? static_cast<UINT>(host::flags_of(real)) : 0;
}

// ---- resources --------------------------------------------------------------------------------
int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    buffer[0] = 0;
    const int n = host::load_string(id, buffer, size);
    if (n <= 0) buffer[0] = 0;
    return n > 0 ? n : 0;
}

void FatalExit(int code) {
    std::fprintf(stderr, "%s: FatalExit code %d\n", host::program_name().c_str(), code);
    std::fflush(nullptr);
    std::_Exit(code);
}

// ---- what win16.h offers that a program entry and tests use ------------------------------------
namespace win16 {

HTASK MainTask() {
    return 1;  // the process's one thread
}

uint64_t Now() {
    return GetTickCount();
}

void SetMessageSpy(std::function<void(const SpyRecord&)> spy) {
    System().spy = std::move(spy);
}

int LiveGlobalBlocks() {
    const auto& states = System().block_state;
    return static_cast<int>(std::count_if(states.begin(), states.end(),
                                          [](const auto& b) { return !b.second.borrowed; }));
}

int LiveWindows() {
    return static_cast<int>(System().procedures.size());
}

int LiveTimers() {
    return static_cast<int>(System().timers.size());
}

void FailGlobalAllocAfter(int count) {
    System().alloc_failure_after = count;
}

int RunProgram(ProgramEntry entry, const ProgramStart& start, int argc, char** argv) {
    SystemState& s = System();
    if (start.handle_signals) host::close_windows_on_console_signal();
    s.start_note = start.start_note;
    s.start_line_written = false;
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) command_line += ' ';
        command_line += argv[i];
    }
    return entry(PROGRAM_INSTANCE, start.another_instance ? PREVIOUS_INSTANCE : 0,
                 command_line.data(), SW_SHOWNORMAL);
}

}  // namespace win16
