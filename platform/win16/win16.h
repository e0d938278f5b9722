// What the Windows stand-in offers beyond Windows itself: the tasks of in-process clients, the
// system clock (real or virtual), the I/O hook through which the gateway's sockets are served,
// counters that let tests prove nothing leaked, fault seams, and the program entry.
//
// Scheduling is cooperative, on the one thread. The program's task (MainTask) runs its own
// message loop. Every other task is served by the system: whenever a task asks for a message
// and has none, the system runs one round: it delivers the queued messages of the other tasks
// to their window procedures, calls their idle procedures, serves the I/O hook and turns due
// timers into WM_TIMER. GetMessage repeats rounds, blocking in poll between them; PeekMessage
// runs one. On the virtual clock a round in which nothing could run moves the clock to the
// next due timer, so a 3000 ms time-out takes no real time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win16/windows.h"

namespace win16 {

// ---- tasks -----------------------------------------------------------------------------------
HTASK MainTask();
// A task whose queued messages the system delivers in its rounds.
HTASK CreateTask(const char* name);
// Destroys the task's windows, timers and queue. The main task cannot be destroyed.
void DestroyTask(HTASK task);
bool IsTask(HTASK task);

// Runs the code of its scope as `task`: windows it creates and the timers and quits it asks for
// are that task's.
class TaskScope {
  public:
    explicit TaskScope(HTASK task);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

  private:
    HTASK previous_;
};

// Called once per round while the task is not busy; gives true when it did something, so that
// the clock does not move on while it still has work.
using IdleProc = std::function<bool()>;
void SetTaskIdle(HTASK task, IdleProc idle);

constexpr int DEFAULT_QUEUE_SIZE = 64;
void SetQueueLimit(HTASK task, int size);
int QueueLimit(HTASK task);
int QueueLength(HTASK task);
// Whether PostQuitMessage ran in the task, and with which code.
bool QuitRequested(HTASK task, int* exit_code);

// ---- clock ------------------------------------------------------------------------------------
// The clock starts at 0 when the system starts. The virtual clock only moves when a round finds
// nothing to run (to the next due timer) or when AdvanceClock moves it.
void UseVirtualClock(bool on);
bool VirtualClockInUse();
uint64_t Now();  // milliseconds
void AdvanceClock(uint32_t ms);

// ---- I/O --------------------------------------------------------------------------------------
// The gateway's sockets. The hook may block up to timeout_ms (-1: until something happens) and
// gives true when it did something (read, delivered, posted). A hook that blocks must also wait
// for WakeDescriptor() to become readable: that is how a signal ends the wait.
using IoHook = std::function<bool(int timeout_ms)>;
void SetIoHook(IoHook hook);
int WakeDescriptor();

// Longest real wait of a PeekMessage that finds nothing: short enough for a 3000 ms time-out to
// be met closely, long enough not to spin a core.
constexpr int PEEK_WAIT_MS = 10;

// Whether a PeekMessage or GetMessage call in progress waits for a message to this window
// alone, as a DDE server waits for the acknowledgement of its data. The I/O hook runs inside
// such calls, so it sees the wait while it lasts.
bool AwaitingMessageFor(HWND window);

// ---- message spy ------------------------------------------------------------------------------
struct SpyRecord {
    bool sent;       // SendMessage; else PostMessage
    bool delivered;  // a post that was queued, a send that reached a window procedure
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Called for every message sent or posted to a window (not for broadcasts as such, but for each
// window a broadcast reaches).
void SetMessageSpy(std::function<void(const SpyRecord&)> spy);

// ---- windows ----------------------------------------------------------------------------------
// A pointer of the window's owner kept with the window (window procedures are plain functions).
void SetWindowData(HWND window, void* data);
void* GetWindowData(HWND window);

// ---- counters and fault seams ------------------------------------------------------------------
int LiveGlobalBlocks();
int LiveAtoms();
int AtomReferences(ATOM atom);  // 0 for an unknown atom
int LiveWindows();
int LiveTimers();
// Prints "morva counts: atoms A blocks B windows W timers T" on stderr. With MORVA_COUNTS=1 in
// its environment a program prints it on SIGUSR1 (at its next round); morvadbf also prints it
// before the program starts and when it has ended, so tests see what a run left behind.
void PrintCounts();
// After `count` more successful GlobalAlloc calls every further one fails (-1: none fails).
void FailGlobalAllocAfter(int count);

// ---- program entry ------------------------------------------------------------------------------
using ProgramEntry = int (*)(HINSTANCE instance, HINSTANCE previous, LPSTR command_line,
                             int show_command);
constexpr HINSTANCE PROGRAM_INSTANCE = 0x0F10;
// The previous-instance handle a second copy of the program sees.
constexpr HINSTANCE PREVIOUS_INSTANCE = 0x0E10;

struct ProgramStart {
    bool another_instance = false;  // another copy holds the instance lock
    bool handle_signals = true;     // SIGINT and SIGTERM post WM_CLOSE to the top-level windows
    // Printed on stderr behind the title of the program's first top-level window when it is
    // shown, as one line: "<title>: <start_note>".
    std::string start_note;
    bool announce = true;  // print that line (an engine a listener started for one client does not)
};
// Calls the entry with the program's instance, the previous instance, the command line (the
// arguments joined by blanks) and SW_SHOWNORMAL; gives its result.
int RunProgram(ProgramEntry entry, const ProgramStart& start, int argc, char** argv);

// Asks the program to end as SIGINT and SIGTERM do: WM_CLOSE to each of its top-level windows
// at the next round of the scheduler.
void AskProgramToClose();

// Everything back to a fresh start (tests that run several cases in one process).
void ResetSystem();

}  // namespace win16
