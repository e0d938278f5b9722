// The program's entry, its window classes and the frame window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "engine/data/d4data.h"
#include "platform/dos/dos.h"
#include "server/conversation.h"
#include "server/output_text.h"
#include "server/server.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/dde/dde_client.h"
#include "tests/support/temp_dir.h"

namespace {

using dde_test::Client;

// Tests the frame window and the whole run of WinMain. The Frame tests work on a frame that the
// fixture has made and send it system commands or a close, then look at its state, its rectangle
// and the quit request. The Program tests start from an empty window system and call WinMain
// themselves; as it returns only when the program ends, whatever should happen meanwhile is handed
// to Act beforehand, which runs it step by step from another task.
struct FrameCommand {
    const char* name;
    WPARAM command;
    LPARAM lParam;
    bool iconic, zoomed;
    RECT rect;
};

// The frame's first rectangle, 640 wide and 119 high. A swallowed command must leave exactly this.
constexpr RECT AS_MADE{0, 240, 640, 359};

class Frame : public dde_test::DdeTest {};
class FrameSystemCommand : public Frame, public ::testing::WithParamInterface<FrameCommand> {};

// The user can move, size and maximise the frame, but cannot minimise or close it from its
// frame; everything else is swallowed.
TEST_P(FrameSystemCommand, ReachesDefWindowProcOnlyWhenListed) {
    const FrameCommand& c = GetParam();
    // The result is 0 whether the command was swallowed or carried out, so only the frame's state
    // afterwards tells the two apart.
    EXPECT_EQ(SendMessage(frame_, WM_SYSCOMMAND, c.command, c.lParam), 0);
    ASSERT_TRUE(IsWindow(frame_));
    EXPECT_TRUE(IsWindowVisible(frame_));
    EXPECT_EQ(IsIconic(frame_) != 0, c.iconic);
    EXPECT_EQ(IsZoomed(frame_) != 0, c.zoomed);
    RECT r;
    GetWindowRect(frame_, &r);
    EXPECT_EQ(r.left, c.rect.left);
    EXPECT_EQ(r.top, c.rect.top);
    EXPECT_EQ(r.right, c.rect.right);
    EXPECT_EQ(r.bottom, c.rect.bottom);
    EXPECT_FALSE(win16::QuitRequested(win16::MainTask(), nullptr));
}

// Windows uses the low four bits of the command itself, so SC_MOVE | 0x0002 must count as SC_MOVE.
// In a move lParam is the new top left corner: (100, 50) gives right 100 + 640 = 740 and bottom 50
// + 119 = 169. In a size it is the new width and height: 320 by 200 from (0, 240) ends at (320,
// 440).
INSTANTIATE_TEST_SUITE_P(
    Commands, FrameSystemCommand,
    ::testing::Values(
        FrameCommand{"close", SC_CLOSE, 0, false, false, AS_MADE},
        FrameCommand{"close_by_keyboard", SC_CLOSE | 0x0003, 0, false, false, AS_MADE},
        FrameCommand{"minimise", SC_MINIMIZE, 0, false, false, AS_MADE},
        FrameCommand{"restore", SC_RESTORE, 0, false, false, AS_MADE},
        FrameCommand{"arrange", SC_ARRANGE, 0, false, false, AS_MADE},
        FrameCommand{"task_list", SC_TASKLIST, 0, false, false, AS_MADE},
        FrameCommand{"below_the_range", 0xEFF0, 0, false, false, AS_MADE},
        FrameCommand{"above_the_range", 0xF200, 0, false, false, AS_MADE},
        FrameCommand{"move", SC_MOVE, MAKELPARAM(100, 50), false, false, {100, 50, 740, 169}},
        FrameCommand{
            "move_by_keyboard", SC_MOVE | 0x0002, MAKELPARAM(8, 9), false, false, {8, 9, 648, 128}},
        FrameCommand{"size", SC_SIZE, MAKELPARAM(320, 200), false, false, {0, 240, 320, 440}},
        FrameCommand{"maximise", SC_MAXIMIZE, 0, false, true, {0, 0, 640, 480}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Frame, SwallowedCommandsDoNotUndoAMaximise) {
    // Restoring a frame of normal size changes nothing, so the table above cannot show that
    // restore is swallowed. On a maximised frame it would be seen.
    SendMessage(frame_, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    SendMessage(frame_, WM_SYSCOMMAND, SC_RESTORE, 0);
    SendMessage(frame_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsZoomed(frame_));
    EXPECT_FALSE(IsIconic(frame_));
}

TEST_F(Frame, CloseByOtherMeansDestroysTheFrameAndAsksToQuit) {
    // WM_CLOSE sent directly does not pass through WM_SYSCOMMAND, so the filter that swallows
    // SC_CLOSE does not stop it.
    SendMessage(frame_, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(frame_));
    EXPECT_TRUE(dde_test::RunServer());
    EXPECT_EQ(dde_test::QuitCode(), 0);
}

TEST_F(Frame, FrameIsMadeAsTheProgramDescribesIt) {
    char text[64];
    GetClassName(frame_, text, sizeof text);
    EXPECT_STREQ(text, "DDE_SERVER_MAIN");
    GetWindowText(frame_, text, sizeof text);
    // WS_VISIBLE is masked out because it changes with showing the window. The rest must match
    // exactly, so a system menu or a minimise box would fail here.
    EXPECT_STREQ(text, "MORVA DBF Server");
    EXPECT_EQ(static_cast<DWORD>(GetWindowLong(frame_, GWL_STYLE)) & ~WS_VISIBLE,
              WS_CAPTION | WS_THICKFRAME);
    EXPECT_EQ(GetParent(frame_), 0);
    WNDCLASS frame_class{}, conversation_class{};
    ASSERT_TRUE(GetClassInfo(win16::PROGRAM_INSTANCE, "DDE_SERVER_MAIN", &frame_class));
    ASSERT_TRUE(GetClassInfo(win16::PROGRAM_INSTANCE, "DDE_SERVER", &conversation_class));
    EXPECT_EQ(frame_class.hCursor, LoadCursor(0, IDC_ARROW));
    EXPECT_EQ(frame_class.hbrBackground, GetStockObject(WHITE_BRUSH));
    EXPECT_EQ(conversation_class.hCursor, 0);
    EXPECT_EQ(conversation_class.hbrBackground, 0);
    EXPECT_STREQ(server_state.application_name, "MORVADBF.EXE");
}

// Does not build on DdeTest, because WinMain has to register the classes and make the frame
// itself.
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        win16::ResetSystem();
        win16::UseVirtualClock(true);
        // Tests in the same process share server_state, so it is put back to its initial values
        // before each one.
        server_state = ServerState{};
    }
    int Run(HINSTANCE previous = 0) {
        return WinMain(win16::PROGRAM_INSTANCE, previous, command_line_, SW_SHOWNORMAL);
    }
    // WinMain takes a writable char pointer, which a string literal cannot be passed as; this
    // array holds just the terminator, an empty command line.
    char command_line_[1] = {0};
};

TEST_F(Program, SecondCopyEndsAtOnce) {
    EXPECT_EQ(Run(win16::PREVIOUS_INSTANCE), 0);
    WNDCLASS c;
    // The missing class shows that the second copy left before registering anything, not merely
    // before making a window.
    EXPECT_FALSE(GetClassInfo(win16::PROGRAM_INSTANCE, "DDE_SERVER_MAIN", &c));
    EXPECT_EQ(win16::LiveWindows(), 0);
}

TEST_F(Program, FailedRegistrationEndsTheProgramButStillClearsTheTables) {
    // Takes the name DDE_SERVER first, so the program's own registration of that class must fail.
    WNDCLASS taken{};
    taken.lpfnWndProc = DefWindowProc;
    taken.hInstance = win16::PROGRAM_INSTANCE;
    taken.lpszClassName = "DDE_SERVER";
    ASSERT_NE(RegisterClass(&taken), 0);
    // Leftovers put in on purpose: a count of 3 and a window in slot 2 have to be gone even though
    // the registration fails.
    server_state.conversation_count = 3;
    server_state.slots.server_window[2] = 0x1234;
    EXPECT_FALSE(RegisterWindowClasses(win16::PROGRAM_INSTANCE));
    EXPECT_STREQ(server_state.application_name, "MORVADBF.EXE");
    EXPECT_EQ(server_state.conversation_count, 0);
    EXPECT_EQ(server_state.slots.server_window[2], 0);

    // Removes what the direct call above may have registered, so that Run fails on DDE_SERVER
    // again and not on a frame class that already exists.
    UnregisterClass("DDE_SERVER_MAIN", win16::PROGRAM_INSTANCE);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(win16::LiveWindows(), 0);
}

// A user task that acts on the running program: one step per round, each done when it gives
// true (a step that waits gives false until what it waits for has come).
void Act(HTASK task, std::vector<std::function<bool()>> steps) {
    // The position and the steps are on the heap because the idle function outlives this call;
    // sharing them means that every copy of it moves the same counter. The steps may capture a
    // test's locals by reference, so they must not run after that test has returned.
    auto next = std::make_shared<size_t>(0);
    auto all = std::make_shared<std::vector<std::function<bool()>>>(std::move(steps));
    win16::SetTaskIdle(task, [next, all]() {
        // The bound is checked before the step is called. False means nothing was done, either
        // because the steps are used up or because this one is still waiting, and a waiting step
        // is called again next time.
        if (*next >= all->size() || !(*all)[*next]()) return false;
        ++*next;
        return true;
    });
}

TEST_F(Program, CloseSentByOtherMeansEndsTheLoopWithExitCodeZero) {
    const HTASK user = win16::CreateTask("user");
    HWND frame = 0;
    bool was_shown = false;
    Act(user, {[&] {
                   frame = FindWindow("DDE_SERVER_MAIN", "MORVA DBF Server");
                   was_shown = frame != 0 && IsWindowVisible(frame);
                   SendMessage(frame, WM_SYSCOMMAND, SC_CLOSE, 0);  // swallowed
                   return true;
               },
               [&] { return PostMessage(frame, WM_CLOSE, 0, 0) != 0; }});
    // The steps run inside this call. The first proves that SC_CLOSE leaves the program running,
    // as the second still needs the frame to post WM_CLOSE to.
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(was_shown);
    EXPECT_FALSE(IsWindow(frame));
}

TEST_F(Program, LastTerminateEndsTheProgramAndClosesTheDataFiles) {
    morva_test::TempDir dir;
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 10).row({"SMITH"});
    b.write(dir.file("CUST.DBF"));
    setenv("MORVA_DRIVES", ("C=" + dir.path()).c_str(), 1);
    dos::load_drive_map();

    Client client;
    // The server is run by WinMain's own loop here, so the client must not run it from within its
    // calls.
    client.set_run_server(false);
    bool open_while_running = false;
    Act(client.task(), {[&] { return client.Initiate("MORVADBF.EXE", "SALES") == 1; },
                        [&] {
                            client.Execute("[OpenFile(CUST)]");
                            return true;
                        },
                        [&] {
                            // Wait for the acknowledgement of the execute.
                            if (dde_test::Count(client.received(), WM_DDE_ACK) < 2) return false;
                            // Checked while the program runs, since the file is closed by the time
                            // Run returns. The count of 2 awaited above is one acknowledgement for
                            // the initiate and one for the execute.
                            open_while_running = d4find_file("CUST") >= 0;
                            client.Terminate();
                            return true;
                        }});
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(open_while_running);
    // The server's answering terminate waits in the client's queue; let the client take it.
    MSG m;
    PeekMessage(&m, 0, 0, 0, PM_REMOVE);
    EXPECT_EQ(dde_test::Count(client.received(), WM_DDE_TERMINATE), 1);
    // -1 means that no open file has this name, so the end of the program has closed what the
    // client left open.
    EXPECT_EQ(d4find_file("CUST"), -1);
    EXPECT_EQ(win16::LiveWindows(), 1);  // the client's own
}

}  // namespace
