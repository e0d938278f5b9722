// Inside the Windows implementation: the few real Win32 calls it makes, behind types of the C++
// standard library only. The program's view (platform/win16/windows.h) and the real <windows.h>
// name the same things differently, so no source file can see both; host.cpp is the one that
// sees the real one.
#pragma once

#include <cstdint>
#include <string>

namespace host {

using Window = void*;   // HWND
using Memory = void*;   // HGLOBAL
using Wparam = uintptr_t;
using Lparam = intptr_t;

struct Message {  // MSG
    Window window = nullptr;
    uint32_t message = 0;
    Wparam wparam = 0;
    Lparam lparam = 0;
    uint32_t time = 0;
    int32_t x = 0, y = 0;
};

// Every message a window of the program gets from the system comes through here: the real
// window procedure of the program's classes hands it on.
using Receiver = Lparam (*)(Window window, uint32_t message, Wparam wparam, Lparam lparam);
void set_receiver(Receiver receiver);

// ---- classes and windows ----------------------------------------------------------------------
// A class whose window procedure is the receiver. cursor and brush are the system's numbers
// (IDC_*, *_BRUSH), -1 for none. Gives the class atom, 0 on failure.
uint16_t register_class(const char* name, uint32_t style, int cursor, int brush);
bool unregister_class(const char* name);
Window create_window(const char* class_name, const char* title, uint32_t style, int x, int y,
                     int width, int height, Window parent);
bool destroy_window(Window window);
bool is_window(Window window);
bool is_own_window(Window window);  // a window of this process
Window parent_of(Window window);
Window find_window(const char* class_name, const char* title);
std::string window_text(Window window);
std::string class_name(Window window);
uint32_t window_style(Window window);
bool show_window(Window window, int command);
void update_window(Window window);
bool move_window(Window window, int x, int y, int width, int height, bool repaint);
void window_rect(Window window, int* left, int* top, int* right, int* bottom);
bool is_visible(Window window);
bool is_iconic(Window window);
bool is_zoomed(Window window);
// Window properties, values that fit a program handle.
bool set_property(Window window, const char* name, uintptr_t value);
uintptr_t property(Window window, const char* name);
uintptr_t remove_property(Window window, const char* name);
Lparam default_procedure(Window window, uint32_t message, Wparam wparam, Lparam lparam);
constexpr int DEFAULT_POSITION = INT32_MIN;  // CW_USEDEFAULT
Window broadcast_window();                   // HWND_BROADCAST

// ---- messages ---------------------------------------------------------------------------------
Lparam send(Window window, uint32_t message, Wparam wparam, Lparam lparam);
bool post(Window window, uint32_t message, Wparam wparam, Lparam lparam);
// GetMessage: 1 a message, 0 WM_QUIT, -1 an error.
int get_message(Message* out, Window window, uint32_t first, uint32_t last);
bool peek_message(Message* out, Window window, uint32_t first, uint32_t last, bool remove);
// Waits up to ms for input to the thread's queue (or for a message sent to it).
void wait_for_input(int ms);
void post_quit(int code);
uint32_t set_timer(Window window, uint32_t id, uint32_t ms);
bool kill_timer(Window window, uint32_t id);
uint64_t tick_ms();  // GetTickCount64

// ---- DDE lParam packing -----------------------------------------------------------------------
Lparam pack_dde(uint32_t message, uintptr_t low, uintptr_t high);  // 0 when it cannot
void unpack_dde(uint32_t message, Lparam lparam, uintptr_t* low, uintptr_t* high);
void free_dde(uint32_t message, Lparam lparam);

// ---- atoms and global memory ----------------------------------------------------------------
uint16_t add_atom(const char* name);
uint16_t find_atom(const char* name);
unsigned atom_name(uint16_t atom, char* buffer, int size);
uint16_t delete_atom(uint16_t atom);
Memory allocate(uint32_t flags, uint32_t size);  // always zero-filled
void* lock(Memory memory);
bool unlock(Memory memory);  // still locked
bool free(Memory memory);
uint32_t size_of(Memory memory);
uint32_t flags_of(Memory memory);

// ---- resources and the process ----------------------------------------------------------------
int load_string(unsigned id, char* buffer, int size);  // the program's string table
std::string program_name();                            // its file name, without folder
// Ctrl+C, Ctrl+Break and the closing of the console post WM_CLOSE to the top-level windows of
// the calling thread, as SIGINT and SIGTERM do on Linux: the program ends through its own path.
void close_windows_on_console_signal();

}  // namespace host
