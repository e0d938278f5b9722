// The real Win32 calls of the Windows implementation (host.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/win32/host.h"

#include <windows.h>
#include <dde.h>

namespace host {

namespace {

Receiver receiver = nullptr;

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (receiver == nullptr) return DefWindowProcA(window, message, wparam, lparam);
    return receiver(window, message, wparam, lparam);
}

HWND W(Window window) {
    return static_cast<HWND>(window);
}

HGLOBAL M(Memory memory) {
    return static_cast<HGLOBAL>(memory);
}

DWORD main_thread = 0;

BOOL CALLBACK PostClose(HWND window, LPARAM) {
    PostMessageA(window, WM_CLOSE, 0, 0);
    return TRUE;
}

BOOL WINAPI OnConsoleSignal(DWORD) {
    EnumThreadWindows(main_thread, PostClose, 0);
    return TRUE;
}

}  // namespace

void set_receiver(Receiver r) {
    receiver = r;
}

uint16_t register_class(const char* name, uint32_t style, int cursor, int brush) {
    WNDCLASSA c{};
    c.style = style;
    c.lpfnWndProc = Procedure;
    c.hInstance = GetModuleHandleA(nullptr);
    if (cursor >= 0) c.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(cursor));
    if (brush >= 0) c.hbrBackground = static_cast<HBRUSH>(GetStockObject(brush));
    c.lpszClassName = name;
    return RegisterClassA(&c);
}

bool unregister_class(const char* name) {
    return UnregisterClassA(name, GetModuleHandleA(nullptr)) != 0;
}

Window create_window(const char* class_name, const char* title, uint32_t style, int x, int y,
                     int width, int height, Window parent) {
    return CreateWindowExA(0, class_name, title, style, x, y, width, height, W(parent), nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

bool destroy_window(Window window) {
    return DestroyWindow(W(window)) != 0;
}

bool is_window(Window window) {
    return window != nullptr && IsWindow(W(window)) != 0;
}

bool is_own_window(Window window) {
    DWORD process = 0;
    return is_window(window) && GetWindowThreadProcessId(W(window), &process) != 0 &&
           process == GetCurrentProcessId();
}

Window parent_of(Window window) {
    return GetParent(W(window));
}

Window find_window(const char* class_name, const char* title) {
    return FindWindowA(class_name, title);
}

std::string window_text(Window window) {
    char text[512] = {};
    GetWindowTextA(W(window), text, sizeof text);
    return text;
}

std::string class_name(Window window) {
    char name[256] = {};
    GetClassNameA(W(window), name, sizeof name);
    return name;
}

uint32_t window_style(Window window) {
    return static_cast<uint32_t>(GetWindowLongA(W(window), GWL_STYLE));
}

bool show_window(Window window, int command) {
    return ShowWindow(W(window), command) != 0;
}

void update_window(Window window) {
    UpdateWindow(W(window));
}

bool move_window(Window window, int x, int y, int width, int height, bool repaint) {
    return MoveWindow(W(window), x, y, width, height, repaint) != 0;
}

void window_rect(Window window, int* left, int* top, int* right, int* bottom) {
    RECT r{};
    GetWindowRect(W(window), &r);
    *left = r.left;
    *top = r.top;
    *right = r.right;
    *bottom = r.bottom;
}

bool is_visible(Window window) {
    return IsWindowVisible(W(window)) != 0;
}

bool is_iconic(Window window) {
    return IsIconic(W(window)) != 0;
}

bool is_zoomed(Window window) {
    return IsZoomed(W(window)) != 0;
}

bool set_property(Window window, const char* name, uintptr_t value) {
    return SetPropA(W(window), name, reinterpret_cast<HANDLE>(value)) != 0;
}

uintptr_t property(Window window, const char* name) {
    return reinterpret_cast<uintptr_t>(GetPropA(W(window), name));
}

uintptr_t remove_property(Window window, const char* name) {
    return reinterpret_cast<uintptr_t>(RemovePropA(W(window), name));
}

Lparam default_procedure(Window window, uint32_t message, Wparam wparam, Lparam lparam) {
    return DefWindowProcA(W(window), message, wparam, lparam);
}

Window broadcast_window() {
    return HWND_BROADCAST;
}

Lparam send(Window window, uint32_t message, Wparam wparam, Lparam lparam) {
    return SendMessageA(W(window), message, wparam, lparam);
}

bool post(Window window, uint32_t message, Wparam wparam, Lparam lparam) {
    return PostMessageA(W(window), message, wparam, lparam) != 0;
}

namespace {

void Copy(const MSG& m, Message* out) {
    out->window = m.hwnd;
    out->message = m.message;
    out->wparam = m.wParam;
    out->lparam = m.lParam;
    out->time = m.time;
    out->x = m.pt.x;
    out->y = m.pt.y;
}

}  // namespace

int get_message(Message* out, Window window, uint32_t first, uint32_t last) {
    MSG m{};
    const BOOL r = GetMessageA(&m, W(window), first, last);
    if (r > 0 || r == 0) Copy(m, out);
    return r > 0 ? 1 : r;
}

bool peek_message(Message* out, Window window, uint32_t first, uint32_t last, bool remove) {
    MSG m{};
    if (!PeekMessageA(&m, W(window), first, last, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
    Copy(m, out);
    return true;
}

void wait_for_input(int ms) {
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(ms), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
}

void post_quit(int code) {
    PostQuitMessage(code);
}

uint32_t set_timer(Window window, uint32_t id, uint32_t ms) {
    return static_cast<uint32_t>(SetTimer(W(window), id, ms, nullptr));
}

bool kill_timer(Window window, uint32_t id) {
    return KillTimer(W(window), id) != 0;
}

uint64_t tick_ms() {
    return GetTickCount64();
}

Lparam pack_dde(uint32_t message, uintptr_t low, uintptr_t high) {
    return PackDDElParam(message, low, high);
}

void unpack_dde(uint32_t message, Lparam lparam, uintptr_t* low, uintptr_t* high) {
    UINT_PTR l = 0, h = 0;
    UnpackDDElParam(message, lparam, &l, &h);
    *low = l;
    *high = h;
}

void free_dde(uint32_t message, Lparam lparam) {
    FreeDDElParam(message, lparam);
}

uint16_t add_atom(const char* name) {
    return GlobalAddAtomA(name);
}

uint16_t find_atom(const char* name) {
    return GlobalFindAtomA(name);
}

unsigned atom_name(uint16_t atom, char* buffer, int size) {
    return GlobalGetAtomNameA(atom, buffer, size);
}

uint16_t delete_atom(uint16_t atom) {
    return GlobalDeleteAtom(atom);
}

Memory allocate(uint32_t flags, uint32_t size) {
    return GlobalAlloc((flags & ~GMEM_DISCARDABLE) | GMEM_ZEROINIT, size);
}

void* lock(Memory memory) {
    return GlobalLock(M(memory));
}

bool unlock(Memory memory) {
    return GlobalUnlock(M(memory)) != 0;
}

bool free(Memory memory) {
    return GlobalFree(M(memory)) == nullptr;
}

uint32_t size_of(Memory memory) {
    return static_cast<uint32_t>(GlobalSize(M(memory)));
}

uint32_t flags_of(Memory memory) {
    return GlobalFlags(M(memory));
}

int load_string(unsigned id, char* buffer, int size) {
    return LoadStringA(GetModuleHandleA(nullptr), id, buffer, size);
}

std::string program_name() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name = path;
    const size_t slash = name.find_last_of("\\/");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void close_windows_on_console_signal() {
    main_thread = GetCurrentThreadId();
    SetConsoleCtrlHandler(OnConsoleSignal, TRUE);
}

}  // namespace host
