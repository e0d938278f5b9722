// Window classes, windows and their state, and DefWindowProc.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/win16/system.h"

namespace win16 {

// Keeps window classes and windows as records in the maps of the shared system state and carries
// out the calls that create, show, move, query and destroy them. A class is registered first;
// CreateWindow copies its name and procedure into the window's record, and later calls find that
// record by handle. State is changed in the record before the window hears of it through
// SendMessage. The procedure runs inside that call and may destroy the window, so a record pointer
// from before a send must be looked up again. DefWindowProc turns close and system commands into
// these same calls.
Window* FindWindowRecord(HWND window) {
    auto& windows = System().windows;
    auto found = windows.find(window);
    if (found == windows.end()) return nullptr;
    return &found->second;
}

void SetWindowData(HWND window, void* data) {
    if (Window* w = FindWindowRecord(window)) w->data = data;
}

void* GetWindowData(HWND window) {
    Window* w = FindWindowRecord(window);
    return w != nullptr ? w->data : nullptr;
}

int LiveWindows() {
    return static_cast<int>(System().windows.size());
}

// The flag is raised before printing, so the line comes once, for the first top-level window of
// the main task to be shown. It starts out true, so nothing is printed until it has been cleared.
void NoteShown(const Window& window) {
    SystemState& s = System();
    if (s.start_line_written || window.parent != 0 || window.task != s.main_task) return;
    s.start_line_written = true;
    std::fprintf(stderr, "%s: %s\n", window.title.c_str(), s.start_note.c_str());
    std::fflush(stderr);
}

}  // namespace win16

using namespace win16;

namespace {

// A class of the asking instance wins at once; failing that, a class of the same name from another
// instance serves, the one with the highest atom if there are several. The pointer leads into the
// class map and holds until that class is erased.
const WindowClass* FindClass(const char* name, HINSTANCE instance) {
    if (name == nullptr) return nullptr;
    const WindowClass* any = nullptr;
    for (const auto& [atom, c] : System().classes) {
        if (strcasecmp(c.name.c_str(), name) != 0) continue;
        if (c.description.hInstance == instance) return &c;
        any = &c;
    }
    return any;
}

void Notify(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SendMessage(window, message, wParam, lParam);
}

// Width travels in the low word and height in the high word: left 10, right 110, top 20, bottom 70
// gives 100 and 50. The record is read before the send and not touched afterwards.
void SendSize(const Window& w, WPARAM kind) {
    Notify(w.handle, WM_SIZE, kind,
           MAKELPARAM(static_cast<WORD>(w.rect.right - w.rect.left),
                      static_cast<WORD>(w.rect.bottom - w.rect.top)));
}

// Moves and sizes to the rectangle and tells the window, as the end of a drag does.
void Place(HWND window, int x, int y, int width, int height) {
    Window* w = FindWindowRecord(window);
    if (w == nullptr) return;
    const RECT old = w->rect;
    w->rect = RECT{static_cast<int16_t>(x), static_cast<int16_t>(y),
                   static_cast<int16_t>(x + width), static_cast<int16_t>(y + height)};
    // Copied because the procedure may change the record during WM_MOVE. Each message is sent only
    // for a real change: a 100 by 50 window going from (0, 0) to (10, 0) hears WM_MOVE but no
    // WM_SIZE.
    const RECT now = w->rect;
    if (now.left != old.left || now.top != old.top)
        Notify(window, WM_MOVE, 0,
               MAKELPARAM(static_cast<WORD>(now.left), static_cast<WORD>(now.top)));
    // The window may have been destroyed while it handled WM_MOVE.
    if ((w = FindWindowRecord(window)) == nullptr) return;
    if (now.right - now.left != old.right - old.left ||
        now.bottom - now.top != old.bottom - old.top)
        SendSize(*w, SIZE_RESTORED);
}

}  // namespace

ATOM RegisterClass(const WNDCLASS* description) {
    if (description == nullptr || description->lpfnWndProc == nullptr ||
        description->lpszClassName == nullptr || description->lpszClassName[0] == 0)
        return 0;
    SystemState& s = System();
    const WindowClass* existing = FindClass(description->lpszClassName, description->hInstance);
    // FindClass may give another instance's class, which does not stand in the way; only a class
    // of the same name and instance does.
    if (existing != nullptr && existing->description.hInstance == description->hInstance) return 0;
    const ATOM atom = TakeHandle(s.classes, &s.next_class, 0xC000, 0xFFFF);
    if (atom == 0) return 0;
    WindowClass& c = s.classes[atom];
    c.atom = atom;
    c.name = description->lpszClassName;
    c.description = *description;
    // The copied description still points at the caller's strings. Pointing it at the record's own
    // lets the caller free them, and map records do not move, so the pointers last as long as the
    // class.
    c.description.lpszClassName = c.name.c_str();
    // A value up to 0xFFFF is a resource number rather than a pointer and must not be read as
    // text; it stays in the description as it came.
    if (description->lpszMenuName != nullptr &&
        reinterpret_cast<uintptr_t>(description->lpszMenuName) > 0xFFFF) {
        c.menu_name = description->lpszMenuName;
        c.description.lpszMenuName = c.menu_name.c_str();
    }
    return atom;
}

BOOL UnregisterClass(LPCSTR class_name, HINSTANCE instance) {
    SystemState& s = System();
    for (auto it = s.classes.begin(); it != s.classes.end(); ++it) {
        if (class_name != nullptr && strcasecmp(it->second.name.c_str(), class_name) == 0 &&
            it->second.description.hInstance == instance) {
            // Windows are compared by class name alone, so a window made from another instance's
            // class of that name also keeps this one registered.
            for (const auto& [h, w] : s.windows)
                if (strcasecmp(w.class_name.c_str(), class_name) == 0) return FALSE;
            s.classes.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

// The strings in the result still belong to the class record, so they end with UnregisterClass.
BOOL GetClassInfo(HINSTANCE instance, LPCSTR class_name, WNDCLASS* description) {
    const WindowClass* c = FindClass(class_name, instance);
    if (c == nullptr || description == nullptr) return FALSE;
    *description = c->description;
    return TRUE;
}

int GetClassName(HWND window, LPSTR buffer, int size) {
    Window* w = FindWindowRecord(window);
    if (w == nullptr || buffer == nullptr || size <= 0) return 0;
    // snprintf gives the full length even when it cuts: "Button" into 4 bytes writes "But", gives
    // 6, and the result becomes 3.
    return std::snprintf(buffer, size, "%s", w->class_name.c_str()) >= size
               ? size - 1
               : static_cast<int>(w->class_name.size());
}

HWND CreateWindow(LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    SystemState& s = System();
    const WindowClass* c = FindClass(class_name, instance);
    if (c == nullptr) return 0;
    if (parent != 0 && FindWindowRecord(parent) == nullptr) return 0;
    if ((style & WS_CHILD) != 0 && parent == 0) return 0;
    // The range stops at 0xFFFE because 0xFFFF is the broadcast handle in Windows and must not
    // name a window.
    const HWND handle = TakeHandle(s.windows, &s.next_window, 0x0100, 0xFFFE);
    if (handle == 0) return 0;
    // A default x or width settles its partner too: the y or height passed with it is ignored.
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) width = height = 0;
    Window& w = s.windows[handle];
    w.handle = handle;
    w.class_name = c->name;
    w.proc = c->description.lpfnWndProc;
    w.parent = parent;
    // The owner is whichever task is current now, so a client's window has to be created inside
    // that task's TaskScope.
    w.task = s.current_task;
    // These three bits live on as visible, iconic and zoomed, which ShowWindow changes;
    // GetWindowLong adds them back. Keeping them here as well would leave stale copies.
    w.style = style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
    w.instance = instance;
    w.title = title != nullptr ? title : "";
    w.rect = RECT{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + width),
                  static_cast<int16_t>(y + height)};
    // The record is filled in completely before this, since the procedure may already use the
    // handle. An answer of -1 refuses the creation, and the window then goes the usual way through
    // DestroyWindow.
    if (SendMessage(handle, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(handle);
        return 0;
    }
    // The procedure may have destroyed the window itself without answering -1.
    if (FindWindowRecord(handle) == nullptr) return 0;
    // Minimised goes before maximised, and either one shows the window even without WS_VISIBLE.
    if (style & WS_MINIMIZE)
        ShowWindow(handle, SW_SHOWMINIMIZED);
    else if (style & WS_MAXIMIZE)
        ShowWindow(handle, SW_SHOWMAXIMIZED);
    else if (style & WS_VISIBLE)
        ShowWindow(handle, SW_SHOW);
    return handle;
}

BOOL DestroyWindow(HWND window) {
    SystemState& s = System();
    Window* w = FindWindowRecord(window);
    if (w == nullptr || w->dying) return FALSE;
    // Still a window while it hears WM_DESTROY, but not one to destroy twice.
    w->dying = true;
    SendMessage(window, WM_DESTROY, 0, 0);
    // Handles are gathered first because each DestroyWindow erases from the map being walked. A
    // child that goes away in the meantime is harmless: its handle is no longer found and the call
    // gives FALSE.
    std::vector<HWND> children;
    for (const auto& [h, child] : s.windows)
        if (child.parent == window && !child.dying) children.push_back(h);
    // The parent's record is erased only after its children are gone, so a child can still reach
    // it while handling WM_DESTROY.
    for (HWND child : children) DestroyWindow(child);
    ForgetWindowMessages(window);
    s.windows.erase(window);
    return TRUE;
}

// Still TRUE for a window that is being destroyed, until its record is erased; FindWindow already
// passes over such a window.
BOOL IsWindow(HWND window) {
    return FindWindowRecord(window) != nullptr ? TRUE : FALSE;
}

HWND GetParent(HWND window) {
    Window* w = FindWindowRecord(window);
    return w != nullptr ? w->parent : 0;
}

HTASK GetWindowTask(HWND window) {
    Window* w = FindWindowRecord(window);
    return w != nullptr ? w->task : 0;
}

// Finds top-level windows only, the lowest handle first. The class is compared without regard to
// case, the title exactly, and a null pointer matches everything.
HWND FindWindow(LPCSTR class_name, LPCSTR title) {
    for (const auto& [h, w] : System().windows) {
        if (w.dying || w.parent != 0) continue;
        if (class_name != nullptr && strcasecmp(w.class_name.c_str(), class_name) != 0) continue;
        if (title != nullptr && w.title != title) continue;
        return h;
    }
    return 0;
}

int GetWindowText(HWND window, LPSTR buffer, int size) {
    Window* w = FindWindowRecord(window);
    if (buffer == nullptr || size <= 0) return 0;
    // Emptied before the window is checked, so the caller has a valid string for an unknown window
    // too.
    buffer[0] = 0;
    if (w == nullptr) return 0;
    // Leaves room for the NUL: "Notes" with size 4 gives "Not" and 3.
    const int n = static_cast<int>(std::min<size_t>(w->title.size(), size - 1));
    std::memcpy(buffer, w->title.data(), n);
    buffer[n] = 0;
    return n;
}

LONG GetWindowLong(HWND window, int index) {
    Window* w = FindWindowRecord(window);
    if (w == nullptr || index != GWL_STYLE) return 0;
    DWORD style = w->style;
    if (w->visible) style |= WS_VISIBLE;
    if (w->iconic) style |= WS_MINIMIZE;
    if (w->zoomed) style |= WS_MAXIMIZE;
    return static_cast<LONG>(style);
}

WORD GetWindowWord(HWND window, int index) {
    Window* w = FindWindowRecord(window);
    if (w == nullptr) return 0;
    if (index == GWW_HINSTANCE) return w->instance;
    if (index == GWW_HWNDPARENT) return w->parent;
    return 0;
}

BOOL ShowWindow(HWND window, int command) {
    Window* w = FindWindowRecord(window);
    if (w == nullptr) return FALSE;
    const BOOL was_visible = w->visible ? TRUE : FALSE;
    const bool was_iconic = w->iconic, was_zoomed = w->zoomed;
    switch (command) {
        case SW_HIDE:
            // iconic and zoomed stay as they are, so SW_SHOW brings a hidden window back minimised
            // or maximised as before.
            w->visible = false;
            break;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
        case SW_SHOWMINNOACTIVE:
            w->visible = true;
            // rect is left alone here and when maximising; it is the normal position that a
            // restore reports.
            w->iconic = true;
            w->zoomed = false;
            break;
        case SW_SHOWMAXIMIZED:
            w->visible = true;
            w->iconic = false;
            w->zoomed = true;
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
            w->visible = true;
            w->iconic = false;
            w->zoomed = false;
            break;
        default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE keep the state
            w->visible = true;
            break;
    }
    // The messages below can change or destroy the window, so the decisions and NoteShown work on
    // a copy taken now.
    const Window now = *w;
    if (now.visible != (was_visible == TRUE)) Notify(window, WM_SHOWWINDOW, now.visible, 0);
    // WM_SIZE marks a change of state, so minimising twice sends it once. Going straight from
    // minimised to maximised takes the second branch; the third is for a return to normal size,
    // and a plain first showing sends none.
    if (now.iconic && !was_iconic) {
        Notify(window, WM_SIZE, SIZE_MINIMIZED, 0);
    } else if (now.zoomed && !was_zoomed) {
        Notify(window, WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(SCREEN_WIDTH, SCREEN_HEIGHT));
    } else if ((was_iconic || was_zoomed) && !now.iconic && !now.zoomed) {
        if (Window* again = FindWindowRecord(window)) SendSize(*again, SIZE_RESTORED);
    }
    if (now.visible) NoteShown(now);
    return was_visible;
}

void UpdateWindow(HWND window) {}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    if (FindWindowRecord(window) == nullptr) return FALSE;
    Place(window, x, y, width, height);
    return TRUE;
}

// A maximised window reports the whole screen, a minimised one its normal position, and an unknown
// one an empty rectangle.
void GetWindowRect(HWND window, RECT* rect) {
    if (rect == nullptr) return;
    Window* w = FindWindowRecord(window);
    if (w == nullptr) {
        *rect = RECT{};
        return;
    }
    *rect = w->zoomed ? RECT{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT} : w->rect;
}

namespace {

std::string PropertyKey(LPCSTR name) {
    std::string key = name != nullptr ? name : "";
    // toupper is undefined for negative values, which a plain char above 127 can be, hence the
    // step through unsigned char.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

BOOL SetProp(HWND window, LPCSTR name, HANDLE value) {
    Window* w = FindWindowRecord(window);
    // Empty names are refused here, so the empty key that PropertyKey makes of a null name finds
    // nothing in GetProp and RemoveProp.
    if (w == nullptr || name == nullptr || name[0] == '\0') return FALSE;
    w->properties[PropertyKey(name)] = value;
    return TRUE;
}

// 0 means no such window, no such property, or a property stored as 0.
HANDLE GetProp(HWND window, LPCSTR name) {
    Window* w = FindWindowRecord(window);
    if (w == nullptr) return 0;
    auto it = w->properties.find(PropertyKey(name));
    return it != w->properties.end() ? it->second : 0;
}

HANDLE RemoveProp(HWND window, LPCSTR name) {
    Window* w = FindWindowRecord(window);
    if (w == nullptr) return 0;
    auto it = w->properties.find(PropertyKey(name));
    if (it == w->properties.end()) return 0;
    const HANDLE value = it->second;
    w->properties.erase(it);
    return value;
}

// Tells the window's own flag, whatever its parent's state; a minimised window counts as visible.
BOOL IsWindowVisible(HWND window) {
    Window* w = FindWindowRecord(window);
    return w != nullptr && w->visible ? TRUE : FALSE;
}

BOOL IsIconic(HWND window) {
    Window* w = FindWindowRecord(window);
    return w != nullptr && w->iconic ? TRUE : FALSE;
}

BOOL IsZoomed(HWND window) {
    Window* w = FindWindowRecord(window);
    return w != nullptr && w->zoomed ? TRUE : FALSE;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_SYSCOMMAND: {
            Window* w = FindWindowRecord(window);
            if (w == nullptr) return 0;
            // Positions can be negative, so the words are read as signed: 0xFFF6 is -10.
            const int16_t low = static_cast<int16_t>(LOWORD(lParam));
            const int16_t high = static_cast<int16_t>(HIWORD(lParam));
            // Windows uses the low four bits of a system command internally, so they are masked
            // off: 0xF063 is handled as 0xF060, SC_CLOSE.
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    // Sent rather than destroying directly, so the window's own procedure can
                    // refuse to close.
                    SendMessage(window, WM_CLOSE, 0, 0);
                    break;
                case SC_MINIMIZE:
                    ShowWindow(window, SW_MINIMIZE);
                    break;
                case SC_MAXIMIZE:
                    ShowWindow(window, SW_SHOWMAXIMIZED);
                    break;
                case SC_RESTORE:
                    ShowWindow(window, SW_RESTORE);
                    break;
                case SC_MOVE:
                    // For SC_MOVE lParam holds the new left and top and the size is kept; for
                    // SC_SIZE it holds the new width and height and the corner is kept.
                    Place(window, low, high, w->rect.right - w->rect.left,
                          w->rect.bottom - w->rect.top);
                    break;
                case SC_SIZE:
                    Place(window, w->rect.left, w->rect.top, low, high);
                    break;
                default:
                    break;
            }
            return 0;
        }
        default:
            // 0 also lets a creation go on when a procedure passes WM_CREATE here, since only -1
            // refuses it.
            return 0;
    }
}
