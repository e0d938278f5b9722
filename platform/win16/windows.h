// The Windows stand-in: the part of Windows 3.0 USER, KERNEL and GDI that the server and its
// in-process clients use, on one thread with cooperative scheduling. Handles are 16-bit values,
// each kind in its own space; a handle is not given out again soon after it dies, so a stale one
// is detectable (IsWindow, GlobalSize of 0, an atom with an empty name).
//
// What the program sees is Windows; what tests, the gateway and the program entry need beyond
// that (tasks, the clock, the I/O hook, counters) is in platform/win16/win16.h. The Windows
// build implements the same declarations on the real Win32 API (platform/win32/win32.h).
#pragma once

#include "platform/win16/resources.h"
#include "platform/win16/types.h"

struct POINT {
    int16_t x;
    int16_t y;
};

struct RECT {
    int16_t left;
    int16_t top;
    int16_t right;
    int16_t bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT id, DWORD time);

struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

// ---- messages -------------------------------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_USER = 0x0400;

constexpr UINT WM_DDE_FIRST = 0x03E0;
constexpr UINT WM_DDE_INITIATE = 0x03E0;
constexpr UINT WM_DDE_TERMINATE = 0x03E1;
constexpr UINT WM_DDE_ADVISE = 0x03E2;
constexpr UINT WM_DDE_UNADVISE = 0x03E3;
constexpr UINT WM_DDE_ACK = 0x03E4;
constexpr UINT WM_DDE_DATA = 0x03E5;
constexpr UINT WM_DDE_REQUEST = 0x03E6;
constexpr UINT WM_DDE_POKE = 0x03E7;
constexpr UINT WM_DDE_EXECUTE = 0x03E8;
constexpr UINT WM_DDE_LAST = 0x03E8;

// WM_SIZE wParam
constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;

// System commands (WM_SYSCOMMAND wParam; the low four bits are Windows' own).
constexpr WPARAM SC_SIZE = 0xF000;
constexpr WPARAM SC_MOVE = 0xF010;
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_NEXTWINDOW = 0xF040;
constexpr WPARAM SC_PREVWINDOW = 0xF050;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_VSCROLL = 0xF070;
constexpr WPARAM SC_HSCROLL = 0xF080;
constexpr WPARAM SC_MOUSEMENU = 0xF090;
constexpr WPARAM SC_KEYMENU = 0xF100;
constexpr WPARAM SC_ARRANGE = 0xF110;
constexpr WPARAM SC_RESTORE = 0xF120;
constexpr WPARAM SC_TASKLIST = 0xF130;

// ---- window styles and creation -------------------------------------------------------------
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_MINIMIZE = 0x20000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_MAXIMIZE = 0x01000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;

constexpr int CW_USEDEFAULT = static_cast<int16_t>(0x8000);

constexpr HWND HWND_BROADCAST = 0xFFFF;

// The screen the stand-in pretends to have (a VGA desktop); maximised windows fill it.
constexpr int SCREEN_WIDTH = 640;
constexpr int SCREEN_HEIGHT = 480;

constexpr int GWL_STYLE = -16;
constexpr int GWW_HINSTANCE = -6;
constexpr int GWW_HWNDPARENT = -8;

// ShowWindow commands
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;

// PeekMessage
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;  // look at the queue only; let no other task run

// ---- global memory ----------------------------------------------------------------------------
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_NOCOMPACT = 0x0010;
constexpr UINT GMEM_NODISCARD = 0x0020;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DISCARDABLE = 0x0100;
constexpr UINT GMEM_NOT_BANKED = 0x1000;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
constexpr UINT GMEM_LOCKCOUNT = 0x00FF;  // GlobalFlags: the lock count in the low byte

// ---- GDI and resources ------------------------------------------------------------------------
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;

inline LPCSTR MAKEINTRESOURCE(WORD id) {
    return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(id));
}
#define IDC_ARROW MAKEINTRESOURCE(32512)
#define IDC_IBEAM MAKEINTRESOURCE(32513)
#define IDC_WAIT MAKEINTRESOURCE(32514)

constexpr UINT CF_TEXT = 1;

// ---- USER: classes and windows --------------------------------------------------------------
ATOM RegisterClass(const WNDCLASS* description);
BOOL UnregisterClass(LPCSTR class_name, HINSTANCE instance);
BOOL GetClassInfo(HINSTANCE instance, LPCSTR class_name, WNDCLASS* description);
int GetClassName(HWND window, LPSTR buffer, int size);

// Sends WM_CREATE (lParam 0); a window whose procedure answers -1 is destroyed again and 0 is
// given. CW_USEDEFAULT as x or width gives 0. The window belongs to the calling task.
HWND CreateWindow(LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Sends WM_DESTROY to the window, then destroys its children the same way; its queued messages
// and timers go with it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
HWND GetParent(HWND window);
HTASK GetWindowTask(HWND window);
HWND FindWindow(LPCSTR class_name, LPCSTR title);  // a top-level window; either may be null
int GetWindowText(HWND window, LPSTR buffer, int size);
LONG GetWindowLong(HWND window, int index);
WORD GetWindowWord(HWND window, int index);
// Window properties: a handle-sized value under a name (compared without regard to case), kept
// until removed or the window goes. GetProp gives 0 for a name the window does not carry.
BOOL SetProp(HWND window, LPCSTR name, HANDLE value);
HANDLE GetProp(HWND window, LPCSTR name);
HANDLE RemoveProp(HWND window, LPCSTR name);

BOOL ShowWindow(HWND window, int command);  // gives whether the window was visible before
void UpdateWindow(HWND window);             // headless: nothing to paint
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
void GetWindowRect(HWND window, RECT* rect);  // the normal position while minimised
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
BOOL IsZoomed(HWND window);

// What the program relies on:
//   WM_CLOSE        destroys the window.
//   WM_SYSCOMMAND   SC_CLOSE sends WM_CLOSE; SC_MINIMIZE, SC_MAXIMIZE and SC_RESTORE change the
//                   show state; headless SC_MOVE moves the window's top left corner to the point
//                   in lParam (x low word, y high word) and SC_SIZE makes its width and height
//                   those of lParam (low, high), as if the user had dragged it there. Other
//                   system commands do nothing.
//   anything else   0.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- USER: messages -------------------------------------------------------------------------
// Calls the window procedure at once, as the window's task. HWND_BROADCAST sends to every
// top-level window and gives 0; an invalid window gives 0.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message for the window's task. FALSE for a window that does not exist and for a
// full queue. HWND_BROADCAST posts to every top-level window.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for a message of the calling task; other tasks, I/O and timers run meanwhile. FALSE
// when the message is WM_QUIT. A window filter takes that window's messages only; a range of
// 0, 0 takes every message.
BOOL GetMessage(MSG* message, HWND window, UINT first, UINT last);
// Looks for a message; when there is none, lets the others run for one round (waiting at most
// briefly) and looks again. FALSE when there still is none.
BOOL PeekMessage(MSG* message, HWND window, UINT first, UINT last, UINT flags);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessage(const MSG* message);
void PostQuitMessage(int exit_code);
// Makes the calling task's queue hold `size` messages; the messages queued are lost.
BOOL SetMessageQueue(int size);

// ---- USER: timers ---------------------------------------------------------------------------
// WM_TIMER is made when the queue holds nothing else for the window, once per elapse however
// late it is taken. Setting a timer of the same window and number again restarts it. Gives the
// number (a window of 0 gets a number of the system's), 0 on failure.
UINT SetTimer(HWND window, UINT id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT id);
DWORD GetTickCount();
DWORD GetCurrentTime();

// ---- USER: cursors, GDI -------------------------------------------------------------------------
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);  // the system's cursors with instance 0
HGDIOBJ GetStockObject(int object);

// ---- KERNEL: global atoms ---------------------------------------------------------------------
// Names are compared without regard to case; an atom keeps the spelling of its first creator.
// Atoms are 0xC000 to 0xFFFF and reference-counted.
ATOM GlobalAddAtom(LPCSTR name);
ATOM GlobalFindAtom(LPCSTR name);
UINT GlobalGetAtomName(ATOM atom, LPSTR buffer, int size);  // 0 and "" for an unknown atom
ATOM GlobalDeleteAtom(ATOM atom);                           // 0 on success, else the atom

// ---- KERNEL: global memory --------------------------------------------------------------------
HGLOBAL GlobalAlloc(UINT flags, DWORD size);
void* GlobalLock(HGLOBAL block);    // null for an invalid handle
BOOL GlobalUnlock(HGLOBAL block);   // whether the block is still locked
HGLOBAL GlobalFree(HGLOBAL block);  // 0 on success, else the handle
DWORD GlobalSize(HGLOBAL block);    // 0 for an invalid handle
UINT GlobalFlags(HGLOBAL block);    // the lock count and the allocation's flags

// ---- KERNEL: strings, misc --------------------------------------------------------------------
int lstrcmp(LPCSTR a, LPCSTR b);
int lstrcmpi(LPCSTR a, LPCSTR b);
LPSTR lstrcpy(LPSTR destination, LPCSTR source);
LPSTR lstrcat(LPSTR destination, LPCSTR source);
int lstrlen(LPCSTR text);
// As Windows' wsprintf: the output is limited to 1024 bytes with its NUL.
int wsprintf(LPSTR buffer, LPCSTR format, ...) __attribute__((format(printf, 2, 3)));

HTASK GetCurrentTask();

// Writes one line to stderr and ends the process with the code.
[[noreturn]] void FatalExit(int code);
