// The program's entry, its window classes, the frame window and the message loop.
#include <cstdio>
#include <string>

#include "engine/data/d4data.h"
#include "server/conversation.h"
#include "server/dde.h"
#include "server/server.h"

namespace {

// The system commands the frame lets through: the user may move, size and maximise it, and
// switch away from it, but not minimise or close it from its frame.
constexpr WPARAM PASSED_SYSTEM_COMMANDS[] = {
    SC_SIZE, SC_MOVE, SC_MAXIMIZE, SC_NEXTWINDOW, SC_PREVWINDOW, SC_MOUSEMENU, SC_KEYMENU};

bool PassesToDefault(WPARAM command) {
    const WPARAM code = command & 0xFFF0;
    for (WPARAM passed : PASSED_SYSTEM_COMMANDS)
        if (code == passed) return true;
    return false;
}

}  // namespace

ServerState server_state;

void ResetServerState() {
    ServerState& s = server_state;
    s.conversation_count = 0;
    s.initiate_application_atom = 0;
    s.initiate_topic_atom = 0;
    for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot) {
        s.slots.topic_name[slot][0] = 0;
        ResetWorkState(slot);
        s.slots.item_atom[slot] = 0;
        s.slots.commands_handle[slot] = 0;
        s.slots.data_handle[slot] = 0;
        s.slots.client_window[slot] = 0;
        s.slots.server_window[slot] = 0;
        s.slots.data_format[slot] = 0;
        s.slots.last_posted[slot] = 0;
    }
}

BOOL RegisterWindowClasses(HINSTANCE instance) {
    WNDCLASS frame{};
    frame.lpfnWndProc = SERVERWNDPROC;
    frame.hInstance = instance;
    frame.hCursor = LoadCursor(0, IDC_ARROW);
    frame.hbrBackground = GetStockObject(WHITE_BRUSH);
    frame.lpszClassName = FRAME_CLASS;
    BOOL registered = RegisterClass(&frame) != 0 ? TRUE : FALSE;
    if (registered) {
        WNDCLASS conversation{};
        conversation.lpfnWndProc = DDEWNDPROC;
        conversation.hInstance = instance;
        conversation.lpszClassName = CONVERSATION_CLASS;
        registered = RegisterClass(&conversation) != 0 ? TRUE : FALSE;
    }
    lstrcpy(server_state.application_name, APPLICATION_NAME);
    ResetServerState();
    return registered;
}

HWND CreateFrameWindow(HINSTANCE instance) {
    return CreateWindow(FRAME_CLASS, FRAME_TITLE, FRAME_STYLE, FRAME_X, FRAME_Y, FRAME_WIDTH,
                        FRAME_HEIGHT, 0, 0, instance, nullptr);
}

LRESULT SERVERWNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            return 0;
        case WM_SYSCOMMAND:
            return PassesToDefault(wParam) ? DefWindowProc(window, message, wParam, lParam) : 0;
        case WM_DDE_INITIATE:
            InitiateConversation(window, static_cast<HWND>(wParam), LOWORD(lParam), HIWORD(lParam));
            return 0;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
}

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show_command) {
    if (previous != 0) return 0;  // one copy at a time
    if (!RegisterWindowClasses(instance)) return 0;
    server_state.instance = instance;
    const HWND frame = CreateFrameWindow(instance);
    if (frame == 0) return 0;
    server_state.frame_window = frame;
    ShowWindow(frame, show_command);
    UpdateWindow(frame);
    MSG message{};
    while (GetMessage(&message, 0, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessage(&message);
    }
    // Every file is closed; one whose blocks or header could not be written is named, and the
    // exit status says the files are not up to date.
    bool current = true;
    while (g4.last_opened_file >= 0) {
        d4select_file(g4.last_opened_file);
        const std::string name = d4selected()->name;
        if (d4close_file() != 0) {
            std::fprintf(stderr, "morvadbf: %s could not be brought up to date at exit (error %d)\n",
                         name.c_str(), g4.u4last_error);
            current = false;
        }
    }
    if (!current) return 1;
    return message.wParam;
}
