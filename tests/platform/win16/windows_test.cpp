// Windows of the stand-in: creation, destruction, handles, show state and DefWindowProc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win16/win16.h"

namespace {

// Tests that create windows of one plain class, act on them through the Windows calls or system
// commands, and compare handles, rectangles and show state with what is expected. Proc notes
// creation, destruction, close, move and size messages in this list and passes everything on to
// DefWindowProc, whose behaviour is largely what is being tested. SetUp resets the system and
// empties the list; tests that compare the whole list clear it once more after creating their
// windows, since creation adds entries too.
std::vector<std::pair<HWND, UINT>> events;

LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE || message == WM_DESTROY || message == WM_CLOSE ||
        message == WM_MOVE || message == WM_SIZE)
        events.emplace_back(window, message);
    return DefWindowProc(window, message, wParam, lParam);
}

// Answering WM_CREATE with -1 tells CreateWindow to give up, so the caller gets 0 instead of a
// handle.
LRESULT RefuseCreate(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return message == WM_CREATE ? -1 : 0;
}

class Windows : public ::testing::Test {
  protected:
    void SetUp() override {
        win16::ResetSystem();
        events.clear();
        WNDCLASS c{};
        c.lpfnWndProc = Proc;
        // The class is registered for instance 5, the same number that Make passes to
        // CreateWindow.
        c.hInstance = 5;
        c.lpszClassName = "PLAIN";
        ASSERT_NE(RegisterClass(&c), 0);
    }
    // Position 10, 20 and size 300 by 100 give the rectangle 10, 20, 310, 120 that the tests below
    // start from. The window is not shown until a test calls ShowWindow.
    HWND Make(DWORD style = WS_CAPTION, HWND parent = 0) {
        return CreateWindow("PLAIN", "title", style, 10, 20, 300, 100, parent, 0, 5, nullptr);
    }
};

TEST_F(Windows, ClassNamesAreUniquePerInstanceAndIgnoreCase) {
    WNDCLASS c{};
    c.lpfnWndProc = Proc;
    c.hInstance = 5;
    c.lpszClassName = "plain";
    // "plain" differs from the registered "PLAIN" in case alone and has the same instance, so it
    // counts as a duplicate and gives 0.
    EXPECT_EQ(RegisterClass(&c), 0);
    c.lpfnWndProc = nullptr;
    c.lpszClassName = "OTHER";
    EXPECT_EQ(RegisterClass(&c), 0);  // no procedure
    EXPECT_EQ(CreateWindow("NOSUCH", "", 0, 0, 0, 0, 0, 0, 0, 5, nullptr), 0);
}

TEST_F(Windows, CreationSendsCreateAndKeepsWhatItWasGiven) {
    const HWND w = Make();
    ASSERT_NE(w, 0);
    // Only the first entry is checked; whether other messages follow WM_CREATE is left open.
    EXPECT_EQ(events.front(), std::make_pair(w, WM_CREATE));
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 20);
    EXPECT_EQ(r.right, 310);
    EXPECT_EQ(r.bottom, 120);
    EXPECT_FALSE(IsWindowVisible(w));
    // The style must come back unchanged, which also means that no visible flag was added to it.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLong(w, GWL_STYLE)), WS_CAPTION);
    char title[16];
    EXPECT_EQ(GetWindowText(w, title, sizeof title), 5);
    EXPECT_STREQ(title, "title");
    EXPECT_EQ(GetWindowTask(w), win16::MainTask());

    const HWND child = CreateWindow("PLAIN", "", WS_CHILD, CW_USEDEFAULT, CW_USEDEFAULT,
                                    CW_USEDEFAULT, CW_USEDEFAULT, w, 0, 5, nullptr);
    ASSERT_NE(child, 0);
    EXPECT_EQ(GetParent(child), w);
    EXPECT_EQ(CreateWindow("PLAIN", "", WS_CHILD, 0, 0, 0, 0, 0, 0, 5, nullptr), 0);  // no parent
}

TEST_F(Windows, CreateRefusedByTheWindowGivesNoWindow) {
    WNDCLASS c{};
    c.lpfnWndProc = RefuseCreate;
    c.lpszClassName = "REFUSER";
    RegisterClass(&c);
    EXPECT_EQ(CreateWindow("REFUSER", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr), 0);
    // A refused window must not stay behind in the system's count either.
    EXPECT_EQ(win16::LiveWindows(), 0);
}

TEST_F(Windows, DestroyTakesTheChildrenAndLeavesStaleHandles) {
    const HWND parent = Make();
    const HWND child = Make(WS_CHILD, parent);
    const HWND grandchild = Make(WS_CHILD, child);
    // Drops the messages of the three creations, so that the comparison sees the destruction
    // alone.
    events.clear();
    EXPECT_TRUE(DestroyWindow(parent));
    // The order is part of the test: a window hears WM_DESTROY before its children do, down to the
    // grandchild.
    std::vector<std::pair<HWND, UINT>> expected = {
        {parent, WM_DESTROY}, {child, WM_DESTROY}, {grandchild, WM_DESTROY}};
    EXPECT_EQ(events, expected);
    for (HWND w : {parent, child, grandchild}) EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(DestroyWindow(parent));
    // A new window does not take a dead one's handle.
    const HWND fresh = Make();
    EXPECT_NE(fresh, parent);
    EXPECT_NE(fresh, child);
    EXPECT_NE(fresh, grandchild);
}

// One system command and the state expected after it. With exists false the remaining fields are
// not looked at. rect holds edges, not a size: left, top, right, bottom.
struct SystemCommandCase {
    const char* name;
    WPARAM command;
    LPARAM lParam;
    bool exists, iconic, zoomed;
    RECT rect;
};

// Takes SetUp and Make from Windows, so each case starts with a new system and a window of its
// own.
class DefaultSystemCommand : public Windows,
                             public ::testing::WithParamInterface<SystemCommandCase> {};

TEST_P(DefaultSystemCommand, ChangesTheWindowAsTheUserWould) {
    const SystemCommandCase& c = GetParam();
    const HWND w = Make();
    ShowWindow(w, SW_SHOWNORMAL);
    SendMessage(w, WM_SYSCOMMAND, c.command, c.lParam);
    EXPECT_EQ(IsWindow(w) != 0, c.exists);
    // A destroyed window has no state or rectangle to compare, so the close case ends here.
    if (!c.exists) return;
    EXPECT_EQ(IsIconic(w) != 0, c.iconic);
    EXPECT_EQ(IsZoomed(w) != 0, c.zoomed);
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, c.rect.left);
    EXPECT_EQ(r.top, c.rect.top);
    EXPECT_EQ(r.right, c.rect.right);
    EXPECT_EQ(r.bottom, c.rect.bottom);
}

// All cases start from 10, 20, 310, 120. Move puts the corner at lParam and keeps the size: 50, 60
// gives 350, 160. Size keeps the corner and takes width and height from lParam: 200 by 50 gives
// 210, 70. Minimising leaves the rectangle as it was, and maximising fills 640 by 480. The lambda
// turns the name field into the test's name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, DefaultSystemCommand,
    ::testing::Values(
        SystemCommandCase{"close", SC_CLOSE, 0, false, false, false, {}},
        SystemCommandCase{"minimise", SC_MINIMIZE, 0, true, true, false, {10, 20, 310, 120}},
        SystemCommandCase{"maximise", SC_MAXIMIZE, 0, true, false, true, {0, 0, 640, 480}},
        SystemCommandCase{
            "move", SC_MOVE, MAKELPARAM(50, 60), true, false, false, {50, 60, 350, 160}},
        SystemCommandCase{
            "move_keyboard", SC_MOVE | 2, MAKELPARAM(0, 0), true, false, false, {0, 0, 300, 100}},
        SystemCommandCase{
            "size", SC_SIZE, MAKELPARAM(200, 50), true, false, false, {10, 20, 210, 70}},
        SystemCommandCase{"next_window", SC_NEXTWINDOW, 0, true, false, false, {10, 20, 310, 120}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Windows, RestoreUndoesMinimiseAndMaximise) {
    const HWND w = Make();
    ShowWindow(w, SW_SHOWNORMAL);
    // Both commands run on the same window, so the maximise round also depends on the first
    // restore having brought back the normal state.
    for (WPARAM command : {SC_MINIMIZE, SC_MAXIMIZE}) {
        SendMessage(w, WM_SYSCOMMAND, command, 0);
        SendMessage(w, WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_FALSE(IsIconic(w));
        EXPECT_FALSE(IsZoomed(w));
        RECT r;
        GetWindowRect(w, &r);
        EXPECT_EQ(r.right - r.left, 300);
    }
}

TEST_F(Windows, MoveAndSizeTellTheWindow) {
    const HWND w = Make();
    events.clear();
    SendMessage(w, WM_SYSCOMMAND, SC_MOVE, MAKELPARAM(1, 2));
    SendMessage(w, WM_SYSCOMMAND, SC_SIZE, MAKELPARAM(3, 4));
    // A move reports WM_MOVE alone and a resize WM_SIZE alone; an extra message would fail the
    // comparison.
    std::vector<std::pair<HWND, UINT>> expected = {{w, WM_MOVE}, {w, WM_SIZE}};
    EXPECT_EQ(events, expected);
}

TEST_F(Windows, CloseDestroysTheWindow) {
    const HWND w = Make();
    SendMessage(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(Windows, ShowStateIsReadable) {
    const HWND w = Make();
    // ShowWindow returns whether the window was visible before the call, not whether it worked:
    // false for the new window, true for the hide below. A minimised window still counts as
    // visible.
    EXPECT_FALSE(ShowWindow(w, SW_SHOWMINIMIZED));
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(IsIconic(w));
    EXPECT_TRUE(ShowWindow(w, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(w));
}

TEST_F(Windows, DestroyingATaskTakesItsWindows) {
    const HTASK task = win16::CreateTask("client");
    HWND theirs;
    {
        win16::TaskScope scope(task);
        theirs = Make();
    }
    // Created after the scope has ended, so it belongs to the main task and must survive the
    // client's end.
    const HWND ours = Make();
    win16::DestroyTask(task);
    EXPECT_FALSE(win16::IsTask(task));
    EXPECT_FALSE(IsWindow(theirs));
    EXPECT_TRUE(IsWindow(ours));
}

TEST_F(Windows, StockObjectsAndSystemCursors) {
    EXPECT_NE(GetStockObject(WHITE_BRUSH), 0);
    EXPECT_NE(GetStockObject(WHITE_BRUSH), GetStockObject(BLACK_BRUSH));
    EXPECT_NE(LoadCursor(0, IDC_ARROW), 0);
    EXPECT_EQ(LoadCursor(5, IDC_ARROW), 0);  // the program has no cursor resources
}

TEST(FatalExit, WritesOneLineAndEndsTheProcessWithTheCode) {
    // FatalExit ends the process, so the call runs in a child whose exit code and error output are
    // checked.
    EXPECT_EXIT(FatalExit(95), ::testing::ExitedWithCode(95), "FatalExit code 95");
}

}  // namespace
