// Window classes, windows and DefWindowProc on Win32: the program's 16-bit window numbers stand
// for real windows, its own and its clients'.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/win32/system.h"

namespace win32 {

namespace {

// Class names are the same name in any case on Windows, so the class maps are keyed by this form;
// a null name becomes the empty string. The cast to unsigned char is needed because toupper is
// undefined for negative values.
std::string Capitals(const char* name) {
    std::string s = name != nullptr ? name : "";
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every message the system gives one of the program's windows: sent ones arrive here at once,
// posted ones through GetMessage and PeekMessage.
host::Lparam Receive(host::Window real, uint32_t message, host::Wparam wparam,
                     host::Lparam lparam) {
    // `m` keeps the untouched parameters next to the translated `view`: the procedure sees the
    // view, while DefWindowProc and the default path in Deliver work from `m`.
    const host::Message m{real, message, wparam, lparam, 0, 0, 0};
    const MSG view = Translate(m, true, false);
    LRESULT r = Deliver(view.hwnd, view.message, view.wParam, view.lParam, &m);
    host::Lparam result = r;
    SystemState& s = System();
    // The wide result is used only when the procedure returned the same value DefWindowProc gave
    // it; a procedure that answers with a value of its own keeps that answer.
    if (s.default_result_valid && static_cast<LRESULT>(s.default_result) == r)
        result = s.default_result;  // what DefWindowProc gave, wider than the program's view
    // Cleared after each message, so a default result cannot be taken for the answer to a later
    // one.
    s.default_result_valid = false;
    // This runs after Deliver because the procedure still needs the number to handle the message.
    // All that is keyed by the number goes with it, or a later window given the same number would
    // inherit the old procedure and timers.
    if (message == 0x0082) {  // WM_NCDESTROY: the window's last message
        const HWND window = view.hwnd;
        s.procedures.erase(window);
        std::erase_if(s.timers, [window](const auto& t) { return t.first.first == window; });
        s.windows.forget(window);
    }
    return result;
}

}  // namespace

SystemState& System() {
    // Built on the first call and never deleted, so it stays valid for messages that arrive while
    // the process is shutting down. Receive is hooked up in the same step.
    static SystemState* state = [] {
        auto* s = new SystemState;
        s->start_ms = host::tick_ms();
        host::set_receiver(Receive);
        return s;
    }();
    return *state;
}

host::Window RealWindow(HWND window) {
    // The broadcast value has no entry in the number table, so it is translated before the
    // look-up. An unknown number gives null.
    if (window == HWND_BROADCAST) return host::broadcast_window();
    return System().windows.real(window);
}

// Gives a window its number the first time it is seen and the same number from then on; null gives
// 0, as does a full number space.
HWND WindowNumber(host::Window window) {
    SystemState& s = System();
    if (window == nullptr) return 0;
    // Clients' windows come and go; the numbers of those gone are given back now and then.
    if (s.windows.size() > 1024)
        s.windows.forget_if([](uint16_t, host::Window w) { return !host::is_window(w); });
    return s.windows.of(window, true);
}

// CreateWindow stores no procedure, so a window's first message, which can arrive before
// CreateWindow returns, finds it here through the class name. Null means the window is unknown,
// belongs to another program or has a class not registered here.
WNDPROC ProcedureOf(HWND window) {
    SystemState& s = System();
    const auto known = s.procedures.find(window);
    if (known != s.procedures.end()) return known->second;
    const host::Window real = s.windows.real(window);
    if (real == nullptr || !host::is_own_window(real)) return nullptr;
    const auto cls = s.class_procedures.find(Capitals(host::class_name(real).c_str()));
    if (cls == s.class_procedures.end()) return nullptr;
    // Once remembered, the procedure stays with the window even if its class is later unregistered
    // or registered again with another one.
    s.procedures[window] = cls->second;
    return cls->second;
}

LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const host::Message* real) {
    SystemState& s = System();
    const WNDPROC procedure = ProcedureOf(window);
    if (procedure == nullptr) {
        // Without a procedure, a message from the system gets the system's default handling with
        // its original parameters; one without a system original has nothing to pass on and gives
        // 0.
        if (real == nullptr) return 0;
        s.default_result = host::default_procedure(real->window, real->message, real->wparam,
                                                   real->lparam);
        s.default_result_valid = true;
        return static_cast<LRESULT>(s.default_result);
    }
    Delivery d{window, message, real != nullptr, real != nullptr ? *real : host::Message{}};
    // Deliveries nest when a procedure causes another message to be delivered; the last entry is
    // the one being handled now, and DefWindowProc looks only at that.
    s.deliveries.push_back(d);
    const LRESULT r = procedure(window, message, wParam, lParam);
    s.deliveries.pop_back();
    // Only the outermost delivery releases the borrowed blocks: a nested message that ended first
    // would otherwise take away a block the outer procedure is still reading.
    if (s.deliveries.empty()) ReleaseBorrowed();
    return r;
}

}  // namespace win32

using namespace win32;

namespace {

int Position(int value) {
    return value == CW_USEDEFAULT ? host::DEFAULT_POSITION : value;
}

}  // namespace

ATOM RegisterClass(const WNDCLASS* description) {
    if (description == nullptr || description->lpfnWndProc == nullptr ||
        description->lpszClassName == nullptr || description->lpszClassName[0] == 0)
        return 0;
    // Cursor handles count from 0x2000 and the system's cursor numbers from 32512, so 0x2002 gives
    // 32512 + 2 = 32514. A zero handle or one below 0x2000 gives -1.
    const auto cursor_id = static_cast<int>(description->hCursor) - 0x2000;
    const int cursor = description->hCursor != 0 && cursor_id >= 0 ? 32512 + cursor_id : -1;
    // Brushes count from 0x3000 in the same way: 0x3005 gives 5, and no brush gives -1.
    const int brush = description->hbrBackground != 0 ? description->hbrBackground - 0x3000 : -1;
    const ATOM atom = host::register_class(description->lpszClassName, description->style, cursor,
                                           brush);
    // The maps change only after the system has accepted the class, so a refused registration
    // leaves an earlier class of that name with its procedure.
    if (atom == 0) return 0;
    const std::string name = Capitals(description->lpszClassName);
    System().class_procedures[name] = description->lpfnWndProc;
    System().class_descriptions[name] = *description;
    return atom;
}

BOOL UnregisterClass(LPCSTR class_name, HINSTANCE instance) {
    if (!host::unregister_class(class_name)) return FALSE;
    System().class_procedures.erase(Capitals(class_name));
    System().class_descriptions.erase(Capitals(class_name));
    return TRUE;
}

// Answers from the stored descriptions, so only classes registered through RegisterClass are
// found. A null `description` merely asks whether the class exists.
BOOL GetClassInfo(HINSTANCE instance, LPCSTR class_name, WNDCLASS* description) {
    const auto known = System().class_descriptions.find(Capitals(class_name));
    if (known == System().class_descriptions.end()) return FALSE;
    if (description != nullptr) *description = known->second;
    return TRUE;
}

int GetClassName(HWND window, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    const host::Window real = RealWindow(window);
    const std::string name = real != nullptr ? host::class_name(real) : "";
    // `size` counts the closing null: a buffer of 5 takes at most 4 characters. An unknown window
    // gives an empty string and 0.
    const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, name.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

HWND CreateWindow(LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    const host::Window real =
        host::create_window(class_name, title != nullptr ? title : "", style, Position(x),
                            Position(y), Position(width), Position(height), RealWindow(parent));
    // Messages sent during creation may already have numbered the window through Translate; the
    // look-up then returns that same number.
    return real != nullptr ? WindowNumber(real) : 0;
}

// The number is not forgotten here but in Receive, when the window's last message has been
// handled.
BOOL DestroyWindow(HWND window) {
    const host::Window real = RealWindow(window);
    return real != nullptr && host::destroy_window(real) ? TRUE : FALSE;
}

BOOL IsWindow(HWND window) {
    // Looks in the table directly, so the broadcast value is not a window. A known number is not
    // enough either, since a client's window can vanish without notice here; the system is asked
    // each time, and the conversation slots rely on that to find departed clients.
    const host::Window real = System().windows.real(window);
    return real != nullptr && host::is_window(real) ? TRUE : FALSE;
}

HWND GetParent(HWND window) {
    const host::Window real = RealWindow(window);
    return real != nullptr ? WindowNumber(host::parent_of(real)) : 0;
}

HTASK GetWindowTask(HWND window) {
    const host::Window real = RealWindow(window);
    return real != nullptr && host::is_own_window(real) ? win16::MainTask() : 0;
}

HWND FindWindow(LPCSTR class_name, LPCSTR title) {
    return WindowNumber(host::find_window(class_name, title));
}

int GetWindowText(HWND window, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    const host::Window real = RealWindow(window);
    const std::string text = real != nullptr ? host::window_text(real) : "";
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

LONG GetWindowLong(HWND window, int index) {
    const host::Window real = RealWindow(window);
    if (real == nullptr || index != GWL_STYLE) return 0;
    return static_cast<LONG>(host::window_style(real));
}

WORD GetWindowWord(HWND window, int index) {
    const host::Window real = RealWindow(window);
    if (real == nullptr) return 0;
    if (index == GWW_HWNDPARENT) return GetParent(window);
    if (index == GWW_HINSTANCE) return host::is_own_window(real) ? win16::PROGRAM_INSTANCE : 0;
    return 0;
}

// Properties are the real window's, so a client's own properties are read as it set them.
BOOL SetProp(HWND window, LPCSTR name, HANDLE value) {
    const host::Window real = RealWindow(window);
    return real != nullptr && name != nullptr && host::set_property(real, name, value) ? TRUE : FALSE;
}

HANDLE GetProp(HWND window, LPCSTR name) {
    const host::Window real = RealWindow(window);
    if (real == nullptr || name == nullptr) return 0;
    // Another program may have stored a wider value; the program's handles have 16 bits, so
    // 0x12345 is read as 0x2345.
    return static_cast<HANDLE>(host::property(real, name) & 0xFFFF);
}

HANDLE RemoveProp(HWND window, LPCSTR name) {
    const host::Window real = RealWindow(window);
    if (real == nullptr || name == nullptr) return 0;
    return static_cast<HANDLE>(host::remove_property(real, name) & 0xFFFF);
}

BOOL ShowWindow(HWND window, int command) {
    const host::Window real = RealWindow(window);
    if (real == nullptr) return FALSE;
    const bool was_visible = host::show_window(real, command);
    SystemState& s = System();
    // The start line is written once, when a window without a parent is first really visible after
    // a show. The flag begins as true, so nothing is written until it has been cleared.
    if (!s.start_line_written && host::parent_of(real) == nullptr && host::is_visible(real)) {
        s.start_line_written = true;
        std::fprintf(stderr, "%s: %s\n", host::window_text(real).c_str(), s.start_note.c_str());
        std::fflush(stderr);
    }
    return was_visible ? TRUE : FALSE;
}

void UpdateWindow(HWND window) {
    if (const host::Window real = RealWindow(window)) host::update_window(real);
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    const host::Window real = RealWindow(window);
    return real != nullptr && host::move_window(real, x, y, width, height, repaint) ? TRUE : FALSE;
}

void GetWindowRect(HWND window, RECT* rect) {
    const host::Window real = RealWindow(window);
    if (real == nullptr || rect == nullptr) return;
    int left = 0, top = 0, right = 0, bottom = 0;
    host::window_rect(real, &left, &top, &right, &bottom);
    *rect = RECT{static_cast<int16_t>(left), static_cast<int16_t>(top), static_cast<int16_t>(right),
                 static_cast<int16_t>(bottom)};
}

BOOL IsWindowVisible(HWND window) {
    const host::Window real = RealWindow(window);
    return real != nullptr && host::is_visible(real) ? TRUE : FALSE;
}

BOOL IsIconic(HWND window) {
    const host::Window real = RealWindow(window);
    return real != nullptr && host::is_iconic(real) ? TRUE : FALSE;
}

BOOL IsZoomed(HWND window) {
    const host::Window real = RealWindow(window);
    return real != nullptr && host::is_zoomed(real) ? TRUE : FALSE;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SystemState& s = System();
    // The message the system gave, as it gave it: pointers and handles in its parameters are
    // wider than the program's view of them.
    if (!s.deliveries.empty()) {
        const Delivery& d = s.deliveries.back();
        // Only the very message being handled is passed on in its original form, and the caller's
        // wParam and lParam are then ignored. A call for another window or message takes the path
        // below.
        if (d.from_system && d.window == window && d.message == message) {
            s.default_result = host::default_procedure(d.real.window, d.real.message,
                                                       d.real.wparam, d.real.lparam);
            // Tells Receive that the full-width result is there to be returned in place of the
            // narrowed one.
            s.default_result_valid = true;
            return static_cast<LRESULT>(s.default_result);
        }
    }
    const host::Window real = RealWindow(window);
    if (real == nullptr) return 0;
    // The parameters here are the program's own. Going through uint32_t fills the upper half with
    // zeros when lParam is widened, so 0x80001234 does not turn into a negative 64-bit value.
    return static_cast<LRESULT>(host::default_procedure(real, message, wParam,
                                                        static_cast<uint32_t>(lParam)));
}
