// Inside the Windows stand-in: the one system state of the process, shared by its sources.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win16/win16.h"

namespace win16 {

// Hands out 16-bit handles in [first, last], going on after the last one given, so a value is
// not reused until the whole space has been gone through; 0 when every value is live.
template <typename Map>
uint16_t TakeHandle(const Map& live, uint16_t* next, uint16_t first, uint16_t last) {
    const uint32_t span = static_cast<uint32_t>(last) - first + 1;
    for (uint32_t i = 0; i < span; ++i) {
        uint16_t candidate = *next;
        *next = candidate == last ? first : static_cast<uint16_t>(candidate + 1);
        if (live.find(candidate) == live.end()) return candidate;
    }
    return 0;
}

struct WindowClass {
    ATOM atom = 0;
    std::string name;
    WNDCLASS description{};  // lpszClassName and lpszMenuName point into this record's strings
    std::string menu_name;
};

struct Window {
    HWND handle = 0;
    std::string class_name;
    WNDPROC proc = nullptr;
    HWND parent = 0;
    HTASK task = 0;
    DWORD style = 0;
    HINSTANCE instance = 0;
    std::string title;
    RECT rect{};  // normal position (kept while minimised or maximised)
    bool visible = false;
    bool iconic = false;
    bool zoomed = false;
    bool dying = false;  // between DestroyWindow and its end
    void* data = nullptr;
    std::map<std::string, HANDLE> properties;  // SetProp, names in capitals
};

struct Task {
    HTASK handle = 0;
    std::string name;
    std::deque<MSG> queue;
    size_t limit = DEFAULT_QUEUE_SIZE;
    bool quit = false;
    int quit_code = 0;
    bool served = false;  // the system delivers its messages
    bool busy = false;    // inside a round of its own: not served again until it returns
    IdleProc idle;
};

struct Timer {
    HWND window = 0;
    UINT id = 0;
    HTASK task = 0;
    uint32_t elapse = 0;
    uint64_t due = 0;
    bool pending = false;  // due; WM_TIMER waits to be taken
    TIMERPROC proc = nullptr;
};

struct Atom {
    std::string name;
    int references = 0;
};

struct GlobalBlock {
    std::unique_ptr<char[]> bytes;
    DWORD size = 0;
    UINT flags = 0;
    int locks = 0;
};

struct SystemState {
    std::map<HTASK, Task> tasks;
    HTASK main_task = 0;
    HTASK current_task = 0;
    uint16_t next_task = 1;

    std::map<ATOM, WindowClass> classes;
    uint16_t next_class = 0xC000;

    std::map<HWND, Window> windows;
    uint16_t next_window = 0x0100;

    std::vector<Timer> timers;
    UINT next_system_timer = 0x7F00;

    std::map<ATOM, Atom> atoms;
    uint16_t next_atom = 0xC000;

    std::map<HGLOBAL, GlobalBlock> blocks;
    uint16_t next_block = 0x0100;
    int alloc_failure_after = -1;

    bool virtual_clock = false;
    uint64_t virtual_now = 0;
    uint64_t real_start_ns = 0;

    IoHook io_hook;
    std::function<void(const SpyRecord&)> spy;
    // The windows that PeekMessage and GetMessage calls in progress wait on (0: any), innermost
    // last.
    std::vector<HWND> awaited;

    bool close_pending = false;  // a signal asked for WM_CLOSE and it could not be posted yet
    std::string start_note;
    bool start_line_written = true;
};

SystemState& System();
Task* FindTask(HTASK task);
Task& CurrentTask();
Window* FindWindowRecord(HWND window);

// Window internals the message side needs.
void ForgetWindowMessages(HWND window);
void NoteShown(const Window& window);

// Scheduler internals.
void CreateWakePipe();
int WakeWriteDescriptor();  // the signal handlers write here
void NoteSignal();          // async-signal-safe: called by a handler before it writes the pipe
bool TakeSignals();         // drains the wake pipe; true when a signal had arrived

}  // namespace win16
