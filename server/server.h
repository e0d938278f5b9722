// The program: its entry, the two window classes, the frame window and its window procedure.
#pragma once

#include "platform/win16/windows.h"

inline constexpr char FRAME_CLASS[] = "DDE_SERVER_MAIN";
inline constexpr char CONVERSATION_CLASS[] = "DDE_SERVER";
inline constexpr char FRAME_TITLE[] = "MORVA DBF Server";
inline constexpr char APPLICATION_NAME[] = "MORVADBF.EXE";

// A caption and a sizing border only: no system menu, no minimise or maximise box.
constexpr DWORD FRAME_STYLE = WS_CAPTION | WS_THICKFRAME;
constexpr int FRAME_X = 0;
constexpr int FRAME_Y = 240;
constexpr int FRAME_WIDTH = 640;
constexpr int FRAME_HEIGHT = 119;

// The program's entry. Runs one copy only; ends when the frame window is destroyed, giving the
// exit code of WM_QUIT, after closing every data file still open.
int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show_command);

// Registers DDE_SERVER_MAIN and, only if that worked, DDE_SERVER; then, whatever the outcome,
// sets the application name and clears the server's tables. TRUE only when both registered.
BOOL RegisterWindowClasses(HINSTANCE instance);
HWND CreateFrameWindow(HINSTANCE instance);
void ResetServerState();

LRESULT SERVERWNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
