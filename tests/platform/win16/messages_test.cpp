// Message queues, the cooperative scheduler, timers, the I/O hook and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <vector>

#include "platform/win16/win16.h"

namespace {

// Tests that drive posting, sending, peeking, timers and program start through one window of the
// main task and, where needed, a second window owned by a client task. RecordingProc stores a Seen
// for the messages of interest, together with the task current at that moment, and tests compare
// the list with what they sent. The list and the system's state outlive a single test, so SetUp
// resets both first. Tests that need exact times switch to the virtual clock before they set a
// timer.
struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    HTASK task;
};
std::vector<Seen> seen;

// Keeps creation, destruction and similar system messages out of the list, so that tests can
// expect an exact number of entries.
LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER || message == WM_TIMER || message == WM_CLOSE)
        seen.push_back({window, message, wParam, lParam, GetCurrentTask()});
    // The default handling matters for WM_CLOSE: it destroys the window, which
    // SignalClosesTheProgramsTopLevelWindows relies on.
    return DefWindowProc(window, message, wParam, lParam);
}

class Messages : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset must come before RegisterClass, because the class and window made below belong
        // to the fresh system.
        win16::ResetSystem();
        seen.clear();
        WNDCLASS c{};
        c.lpfnWndProc = RecordingProc;
        c.lpszClassName = "RECORDER";
        ASSERT_NE(RegisterClass(&c), 0);
        window_ = CreateWindow("RECORDER", "main", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
        ASSERT_NE(window_, 0);
    }

    // A window of a task the system serves, as an in-process client's.
    HWND ClientWindow(HTASK* task) {
        *task = win16::CreateTask("client");
        // While the scope lives, the client is the current task, so the window created here
        // belongs to it. The scope ends on return and the caller's task is current again.
        win16::TaskScope scope(*task);
        return CreateWindow("RECORDER", "client", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    }

    HWND window_ = 0;
};

TEST_F(Messages, PostFailsForADeadWindowAndForAFullQueue) {
    EXPECT_FALSE(PostMessage(0x7777, WM_USER, 0, 0));
    const HWND dead = CreateWindow("RECORDER", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    DestroyWindow(dead);
    EXPECT_FALSE(IsWindow(dead));
    EXPECT_FALSE(PostMessage(dead, WM_USER, 0, 0));

    // A small limit makes the full queue easy to reach: three posts fit, the fourth fails and
    // leaves the length at 3. Removing one message below makes room for another.
    win16::SetQueueLimit(win16::MainTask(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostMessage(window_, WM_USER + i, 0, 0));
    EXPECT_FALSE(PostMessage(window_, WM_USER + 3, 0, 0));
    EXPECT_EQ(win16::QueueLength(win16::MainTask()), 3);

    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE | PM_NOYIELD));
    EXPECT_EQ(m.message, WM_USER);  // first in, first out
    EXPECT_TRUE(PostMessage(window_, WM_USER + 4, 0, 0));
}

TEST_F(Messages, DestroyedWindowTakesItsQueuedMessagesAndTimers) {
    const HWND doomed = CreateWindow("RECORDER", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    PostMessage(doomed, WM_USER, 0, 0);
    PostMessage(window_, WM_USER + 1, 0, 0);
    SetTimer(doomed, 1, 10, nullptr);
    DestroyWindow(doomed);
    // Two messages were queued; the one for the doomed window went with it and the one for window_
    // stays.
    EXPECT_EQ(win16::QueueLength(win16::MainTask()), 1);
    EXPECT_EQ(win16::LiveTimers(), 0);
}

TEST_F(Messages, PeekFiltersByWindowAndRangeAndCanLeaveTheMessage) {
    const HWND other = CreateWindow("RECORDER", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    PostMessage(other, WM_USER, 1, 0);
    PostMessage(window_, WM_USER + 5, 2, 0);
    MSG m;
    // The first message in the queue is for the other window, so the window filter has to skip it
    // and find wParam 2. PM_NOREMOVE then leaves both messages queued.
    ASSERT_TRUE(PeekMessage(&m, window_, 0, 0, PM_NOREMOVE | PM_NOYIELD));
    EXPECT_EQ(m.wParam, 2);
    EXPECT_EQ(win16::QueueLength(win16::MainTask()), 2);
    // The range ends at WM_USER + 4, just below the WM_USER + 5 that waits for this window.
    EXPECT_FALSE(PeekMessage(&m, window_, WM_USER, WM_USER + 4, PM_REMOVE | PM_NOYIELD));
    ASSERT_TRUE(PeekMessage(&m, 0, WM_USER, WM_USER, PM_REMOVE | PM_NOYIELD));
    EXPECT_EQ(m.hwnd, other);
    EXPECT_EQ(win16::QueueLength(win16::MainTask()), 1);
}

TEST_F(Messages, QuitComesAfterThePostedMessagesWithItsCode) {
    PostMessage(window_, WM_USER, 0, 0);
    PostQuitMessage(7);
    MSG m;
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_USER);
    // GetMessage returns false for WM_QUIT but still fills in the message, so the exit code can be
    // read from wParam.
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7);
}

TEST_F(Messages, SendMessageRunsAsTheWindowsTask) {
    HTASK client;
    const HWND theirs = ClientWindow(&client);
    SendMessage(theirs, WM_USER, 3, 4);
    ASSERT_EQ(seen.size(), 1u);
    // The procedure ran with the client as current task although the main task sent the message;
    // the next line checks that the switch was undone.
    EXPECT_EQ(seen[0].task, client);
    EXPECT_EQ(GetCurrentTask(), win16::MainTask());
    EXPECT_EQ(SendMessage(0x7777, WM_USER, 0, 0), 0);
}

TEST_F(Messages, BroadcastReachesTopLevelWindowsOnly) {
    const HWND child = CreateWindow("RECORDER", "", WS_CHILD, 0, 0, 0, 0, window_, 0, 0, nullptr);
    ASSERT_NE(child, 0);
    HTASK client;
    const HWND theirs = ClientWindow(&client);
    SendMessage(HWND_BROADCAST, WM_USER, 0, 0);
    std::vector<HWND> reached;
    for (const Seen& s : seen) reached.push_back(s.window);
    // The child is missing from the list, and the windows come in the order they were created.
    EXPECT_EQ(reached, (std::vector<HWND>{window_, theirs}));
}

// A client task's posted message reaches its window, and its answer reaches ours, while our
// task does nothing but ask PeekMessage for messages of its window.
HWND echo_to = 0;
// Records the request with its task and answers by posting to echo_to with the same wParam, so 42
// sent out must come back as 42. echo_to has to be set before the first request arrives.
LRESULT EchoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 1) {
        seen.push_back({window, message, wParam, lParam, GetCurrentTask()});
        PostMessage(echo_to, WM_USER + 2, wParam, 0);
    }
    return 0;
}

TEST_F(Messages, ClientTaskRunsWhileTheProgramPeeks) {
    win16::UseVirtualClock(true);
    WNDCLASS c{};
    c.lpfnWndProc = EchoProc;
    c.lpszClassName = "ECHO";
    RegisterClass(&c);
    const HTASK client = win16::CreateTask("client");
    HWND theirs;
    {
        win16::TaskScope scope(client);
        theirs = CreateWindow("ECHO", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    }
    echo_to = window_;
    int rounds = 0;
    // The callback returns true when it did some work. It does nothing in rounds one and two and
    // posts in round three; from round four on the comparison fails, so just one request is sent.
    win16::SetTaskIdle(client, [&]() {
        // The client posts to itself in its third round.
        return ++rounds == 3 && PostMessage(theirs, WM_USER + 1, 42, 0);
    });
    MSG m;
    // The bound of 50 turns a client that never gets to run into a failed test instead of an
    // endless loop.
    int peeks = 0;
    while (!PeekMessage(&m, window_, 0, 0, PM_REMOVE) && peeks < 50) ++peeks;
    ASSERT_LT(peeks, 50);
    EXPECT_EQ(m.message, WM_USER + 2);
    EXPECT_EQ(m.wParam, 42);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].window, theirs);
    EXPECT_EQ(seen[0].task, client);
    EXPECT_EQ(win16::Now(), 0u);  // no timer, so the virtual clock stood still
}

TEST_F(Messages, VirtualClockJumpsToTheNextTimer) {
    win16::UseVirtualClock(true);
    const uint64_t start = win16::Now();
    // The timers fall due at 3000 and at 500, 1000, 1500 and so on. Timer 2 is taken three times
    // and then killed, so the next jump goes straight to 3000.
    SetTimer(window_, 1, 3000, nullptr);
    SetTimer(window_, 2, 500, nullptr);
    MSG m;
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wParam, 2);
    EXPECT_EQ(win16::Now() - start, 500u);
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.wParam, 2);  // 1000: the 500 ms timer again
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.wParam, 2);
    KillTimer(window_, 2);
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.wParam, 1);
    EXPECT_EQ(win16::Now() - start, 3000u);
}

TEST_F(Messages, TimerComesOnceHoweverLateAndPostedMessagesGoFirst) {
    win16::UseVirtualClock(true);
    SetTimer(window_, 1, 100, nullptr);
    // The clock passes ten periods of 100 ms, yet a single WM_TIMER must come out, and only after
    // the posted message.
    win16::AdvanceClock(1000);
    PostMessage(window_, WM_USER, 0, 0);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    // PM_NOYIELD matters here: a peek that yields may move the virtual clock on to the next timer,
    // as IdleClientKeepsTheVirtualClockStill shows, and would then find a new WM_TIMER.
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE | PM_NOYIELD));
}

TEST_F(Messages, KilledTimerLeavesNoWmTimerBehind) {
    win16::UseVirtualClock(true);
    SetTimer(window_, 1, 100, nullptr);
    win16::AdvanceClock(200);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));  // due and waiting
    EXPECT_TRUE(KillTimer(window_, 1));
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE | PM_NOYIELD));
    EXPECT_FALSE(KillTimer(window_, 1));
}

TEST_F(Messages, SettingATimerAgainRestartsIt) {
    win16::UseVirtualClock(true);
    const uint64_t start = win16::Now();
    SetTimer(window_, 1, 1000, nullptr);
    win16::AdvanceClock(800);
    // Same window and same id, so this replaces the running timer. The period counts from now: 800
    // + 1000 = 1800, not 1000.
    SetTimer(window_, 1, 1000, nullptr);
    EXPECT_EQ(win16::LiveTimers(), 1);
    MSG m;
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(win16::Now() - start, 1800u);
}

TEST_F(Messages, IdleClientKeepsTheVirtualClockStill) {
    win16::UseVirtualClock(true);
    HTASK client;
    ClientWindow(&client);
    int work = 5;
    // Returns true for five calls, while work goes from 5 to 0, and false from the sixth. The
    // clock may jump to the timer only when no task has work left, so five peeks find nothing and
    // the sixth gets WM_TIMER at 3000.
    win16::SetTaskIdle(client, [&]() { return work-- > 0; });
    SetTimer(window_, 1, 3000, nullptr);
    MSG m;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(win16::Now(), 0u);
    EXPECT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(win16::Now(), 3000u);
}

TEST_F(Messages, HookGetsTheWaitEachCallMayTake) {
    std::vector<int> timeouts;
    win16::SetIoHook([&](int timeout) {
        timeouts.push_back(timeout);
        // The first call comes from PeekMessage and finds nothing. The second comes from
        // GetMessage; it posts a message and returns true, which lets GetMessage finish.
        if (timeouts.size() == 2) PostMessage(window_, WM_USER, 0, 0);
        return timeouts.size() == 2;
    });
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], win16::PEEK_WAIT_MS);
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));  // no timer: may wait for ever
    EXPECT_EQ(timeouts.back(), -1);

    SetTimer(window_, 1, 5000, nullptr);
    timeouts.clear();
    win16::SetIoHook([&](int timeout) {
        timeouts.push_back(timeout);
        PostMessage(window_, WM_USER, 0, 0);
        return true;
    });
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_GT(timeouts[0], 4000);  // no longer than to the timer
    EXPECT_LE(timeouts[0], 5000);
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Adds user and system time, so a loop that spins inside system calls counts as well.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// On the real clock a PeekMessage loop with nothing to find waits in poll, not on the CPU, and
// a timer ends it close to its time.
TEST_F(Messages, PeekLoopOnTheRealClockDoesNotSpin) {
    const double cpu = CpuSeconds();
    const uint64_t start = win16::Now();
    SetTimer(window_, 1, 200, nullptr);
    MSG m;
    while (!PeekMessage(&m, window_, 0, 0, PM_REMOVE)) {
    }
    const uint64_t waited = win16::Now() - start;
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_GE(waited, 200u);
    EXPECT_LT(waited, 400u);
    // The loop lasts at least 200 ms, so a busy wait would use about that much CPU time; less than
    // 100 ms shows that it mostly slept.
    EXPECT_LT(CpuSeconds() - cpu, 0.1);
}

int EntryWithSignal(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    HWND w = CreateWindow("RECORDER", "signalled", 0, 0, 0, 0, 0, 0, 0, instance, nullptr);
    raise(SIGTERM);  // as if sent from outside while the program runs
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
        DispatchMessage(&m);
        // Checked after the dispatch, because handling WM_CLOSE is what destroys w. The quit code
        // 3 then ends the loop and becomes the program's result.
        if (!IsWindow(w)) PostQuitMessage(3);
    }
    return static_cast<int>(m.wParam);
}

TEST_F(Messages, SignalClosesTheProgramsTopLevelWindows) {
    HTASK client;
    const HWND theirs = ClientWindow(&client);
    win16::ProgramStart start;
    start.handle_signals = true;
    char name[] = "program";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(win16::RunProgram(EntryWithSignal, start, 1, argv), 3);
    // WM_CLOSE went to the program's two top-level windows, not to the client's.
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.message, WM_CLOSE);
        EXPECT_NE(s.window, theirs);
    }
    EXPECT_FALSE(IsWindow(window_));
    EXPECT_TRUE(IsWindow(theirs));
    // Puts the default action back, so that a later SIGTERM ends the test process again.
    signal(SIGTERM, SIG_DFL);
}

// Returns the previous instance it was given, so the caller can check that value through the
// result of RunProgram. The command line holds the arguments joined by a space, without the
// program name.
int EntryEcho(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    EXPECT_EQ(instance, win16::PROGRAM_INSTANCE);
    EXPECT_STREQ(command_line, "a b");
    EXPECT_EQ(show, SW_SHOWNORMAL);
    return previous;
}

TEST_F(Messages, EntryGetsInstanceCommandLineAndPreviousInstance) {
    win16::ProgramStart start;
    start.handle_signals = false;
    char p[] = "program", a[] = "a", b[] = "b";
    char* argv[] = {p, a, b, nullptr};
    EXPECT_EQ(win16::RunProgram(EntryEcho, start, 3, argv), 0);
    start.another_instance = true;
    EXPECT_EQ(win16::RunProgram(EntryEcho, start, 3, argv), win16::PREVIOUS_INSTANCE);
}

TEST_F(Messages, WaitingForeverOnTheVirtualClockEndsTheProcess) {
    win16::UseVirtualClock(true);
    MSG m;
    // EXPECT_EXIT runs the call in a child process, so the exit with code 70 does not end the test
    // run itself.
    EXPECT_EXIT(GetMessage(&m, 0, 0, 0), ::testing::ExitedWithCode(70), "no timer is set");
}

}  // namespace
