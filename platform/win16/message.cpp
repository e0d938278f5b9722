// Tasks, message queues, the cooperative scheduler, timers and the system clock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/win16/system.h"

namespace win16 {

namespace {

uint64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Kept outside SystemState, so ResetSystem leaves the pipe open and the write end handed to the
// signal handler stays good.
int wake_pipe[2] = {-1, -1};
// Set by the signal handlers (through NoteSignal) before they write the wake pipe.
volatile sig_atomic_t signal_pending = 0;

// The main task takes handle 1, so CreateTask starts looking at 2. It is not marked served here:
// its messages wait for its own GetMessage or PeekMessage calls.
void StartSystem(SystemState& s) {
    s.real_start_ns = MonotonicNs();
    Task& main = s.tasks[1];
    main.handle = 1;
    main.name = "program";
    s.main_task = s.current_task = 1;
    s.next_task = 2;
}

SystemState* state = nullptr;

// Window 0 accepts every window, and 0 for both first and last accepts every message number.
bool Matches(const MSG& m, HWND window, UINT first, UINT last) {
    if (window != 0 && m.hwnd != window) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG m{};
    m.hwnd = window;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = static_cast<DWORD>(Now());
    return m;
}

// Marks due timers pending; true when one became due.
bool FireDueTimers() {
    // A tick is only a flag on its timer, not a queue entry, so a slow task finds one WM_TIMER
    // waiting however many periods have passed.
    bool fired = false;
    const uint64_t now = Now();
    for (Timer& t : System().timers) {
        if (!t.pending && t.due <= now) {
            t.pending = true;
            fired = true;
        }
    }
    return fired;
}

// Milliseconds to the next timer that is not pending yet; -1 when there is none.
int64_t NextTimerDelay() {
    int64_t best = -1;
    const uint64_t now = Now();
    for (const Timer& t : System().timers) {
        // A pending timer would give a delay of 0 and keep RunRound from ever sleeping while its
        // task leaves the tick untaken.
        if (t.pending) continue;
        const int64_t delay = t.due > now ? static_cast<int64_t>(t.due - now) : 0;
        if (best < 0 || delay < best) best = delay;
    }
    return best;
}

// Takes the first message of the task that passes the filter: posted messages first, then due
// timers, then WM_QUIT.
bool TakeMessage(Task& task, MSG* out, HWND window, UINT first, UINT last, bool remove) {
    for (auto it = task.queue.begin(); it != task.queue.end(); ++it) {
        if (!Matches(*it, window, first, last)) continue;
        *out = *it;
        if (remove) task.queue.erase(it);
        return true;
    }
    for (Timer& t : System().timers) {
        if (t.task != task.handle || !t.pending) continue;
        MSG m = MakeMessage(t.window, WM_TIMER, static_cast<WPARAM>(t.id), 0);
        if (!Matches(m, window, first, last)) continue;
        *out = m;
        // The next period counts from the moment the tick is taken: with elapse 100, a tick due at
        // 1000 but taken at 1250 comes next at 1350. A look without removal leaves the timer
        // pending.
        if (remove) {
            t.pending = false;
            t.due = Now() + t.elapse;
        }
        return true;
    }
    // WM_QUIT is made from the task's flag and comes last, so posted messages and due ticks that
    // pass the filter are handled before the loop ends. A call that asks for one window does not
    // see it.
    if (task.quit && window == 0 && Matches(MakeMessage(0, WM_QUIT, 0, 0), 0, first, last)) {
        *out = MakeMessage(0, WM_QUIT, static_cast<WPARAM>(task.quit_code), 0);
        if (remove) task.quit = false;
        return true;
    }
    return false;
}

// A signal asked the program to close: WM_CLOSE to each of its top-level windows, kept pending
// while a queue is too full to take it.
bool PostCloseRequests() {
    SystemState& s = System();
    if (!s.close_pending) return false;
    std::vector<HWND> tops;
    for (const auto& [h, w] : s.windows)
        if (w.parent == 0 && w.task == s.main_task && !w.dying) tops.push_back(h);
    bool all = true;
    // PostMessage stands before the && so that each window is still tried after an earlier one
    // refused.
    for (HWND h : tops) all = PostMessage(h, WM_CLOSE, 0, 0) && all;
    s.close_pending = !all;
    return !tops.empty();
}

// Delivers what the task had queued when the round reached it, then calls its idle procedure.
bool ServeTask(HTASK handle) {
    Task* task = FindTask(handle);
    // busy keeps a task from being entered again when one of its own handlers waits for a message
    // and so runs a nested round.
    if (task == nullptr || !task->served || task->busy) return false;
    bool progress = false;
    task->busy = true;
    {
        TaskScope scope(handle);
        // Room for the queued messages, one tick per timer and a WM_QUIT: 3 messages and 2 timers
        // allow at most 6 turns. Without the bound, a task that posts to itself in each handler
        // would hold the round forever.
        size_t budget = task->queue.size() + System().timers.size() + 1;
        MSG m;
        while (budget-- > 0) {
            // The handler just run may have destroyed this task, so the pointer is looked up
            // afresh before each use.
            task = FindTask(handle);
            if (task == nullptr || !TakeMessage(*task, &m, 0, 0, 0, true)) break;
            progress = true;
            // A served task has no message loop of its own to end, so its WM_QUIT is taken and
            // dropped.
            if (m.message == WM_QUIT) continue;
            DispatchMessage(&m);
        }
        task = FindTask(handle);
        if (task != nullptr && task->idle) {
            IdleProc idle = task->idle;  // the procedure may replace itself
            progress = idle() || progress;
        }
    }
    if ((task = FindTask(handle)) != nullptr) task->busy = false;
    return progress;
}

// The current task is left out because the call that runs the round takes its messages itself. The
// handles are copied first, since a served task may create or destroy tasks, and ServeTask copes
// with a handle that is gone.
bool ServeOthers() {
    SystemState& s = System();
    std::vector<HTASK> served;
    for (const auto& [h, t] : s.tasks)
        if (t.served && h != s.current_task) served.push_back(h);
    bool progress = false;
    for (HTASK h : served) progress = ServeTask(h) || progress;
    return progress;
}

// Waits in poll for I/O, a signal or the timeout.
bool Wait(int timeout_ms) {
    SystemState& s = System();
    if (s.io_hook) {
        // Called through a copy, so that the hook may replace or clear itself while it runs.
        IoHook hook = s.io_hook;
        return hook(timeout_ms);
    }
    if (timeout_ms == 0) return false;
    // Only wakes the caller: the bytes stay in the pipe for TakeSignals, which RunRound calls
    // right after the wait.
    pollfd p{wake_pipe[0], POLLIN, 0};
    poll(&p, 1, timeout_ms);
    return false;
}

// One round of the others: signals, timers, served tasks, I/O. `block_ms` is how long the round
// may wait when it finds nothing to do (-1: until something happens).
bool RunRound(int block_ms) {
    SystemState& s = System();
    bool progress = false;
    if (TakeSignals()) s.close_pending = true;
    progress = PostCloseRequests() || progress;
    progress = FireDueTimers() || progress;
    progress = ServeOthers() || progress;
    if (progress) {
        // Work was done, so the round must not sleep, but I/O still gets a turn; otherwise tasks
        // that stay busy would starve it.
        if (s.io_hook) Wait(0);
        return true;
    }
    const int64_t next = NextTimerDelay();
    if (s.virtual_clock) {
        // I/O that is ready now goes first; only when there is none may the virtual time jump
        // ahead.
        if (s.io_hook && Wait(0)) return true;
        if (next >= 0) {
            // Nothing can happen before the next timer, so the clock jumps to it instead of
            // sleeping: at 500 with a timer due at 800, next is 300 and the clock becomes 800.
            s.virtual_now += static_cast<uint64_t>(next);
            FireDueTimers();
            return true;
        }
        if (s.io_hook) return Wait(block_ms);
        // Without a hook or a timer nothing is left that could bring a message, so an endless wait
        // ends the program with a message instead of hanging.
        if (block_ms < 0) {
            std::fprintf(stderr,
                         "win16: every task waits for a message and no timer is set (virtual "
                         "clock)\n");
            std::exit(70);
        }
        return false;
    }
    int timeout = block_ms;
    // The wait ends at the nearer of the caller's limit and the next timer: block_ms -1 with a
    // timer due in 40 ms waits 40, and block_ms 10 with the same timer waits 10.
    if (next >= 0 && (timeout < 0 || next < timeout)) timeout = static_cast<int>(next);
    progress = Wait(timeout);
    // Signals and timers are looked at again, since either may have ended the wait. Served tasks
    // get what this brought in the next round.
    if (TakeSignals()) s.close_pending = true;
    progress = PostCloseRequests() || progress;
    progress = FireDueTimers() || progress;
    return progress;
}

}  // namespace

// Made on first use. References into the state hold only until ResetSystem deletes it.
SystemState& System() {
    if (state == nullptr) {
        state = new SystemState;
        StartSystem(*state);
    }
    return *state;
}

void ResetSystem() {
    delete state;
    state = nullptr;
    System();
    // Drops signals noted before the reset, so that they do not close the fresh system.
    if (wake_pipe[0] >= 0) TakeSignals();
}

// Only sets the flag; the next RunRound posts the WM_CLOSE messages.
void AskProgramToClose() {
    System().close_pending = true;
}

void CreateWakePipe() {
    if (wake_pipe[0] >= 0) return;
    // Non-blocking at both ends: the handler's write must not hang on a full pipe, and TakeSignals
    // reads until the pipe is empty.
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
}

// With an I/O hook set, Wait does not poll the pipe. A hook that blocks needs this descriptor in
// its own poll to notice a signal that came just before it slept.
int WakeDescriptor() {
    CreateWakePipe();
    return wake_pipe[0];
}

int WakeWriteDescriptor() {
    CreateWakePipe();
    return wake_pipe[1];
}

// Runs inside a signal handler, so it does no more than set the sig_atomic_t flag.
void NoteSignal() {
    signal_pending = 1;
}

bool TakeSignals() {
    // The pipe is read only after a handler has run: every round of the loop asks, and a read
    // that finds nothing is a system call for nothing.
    if (wake_pipe[0] < 0 || !signal_pending) return false;
    // Cleared before the read: a signal that arrives while the pipe is being emptied sets it again
    // and is looked for in the next round. Cleared afterwards, that signal could be missed.
    signal_pending = 0;
    char bytes[64];
    bool any = false;
    ssize_t n;
    while ((n = read(wake_pipe[0], bytes, sizeof bytes)) > 0) {
        // Each byte is the number of the signal that wrote it; SIGUSR1 asks for the counts.
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == SIGUSR1)
                PrintCounts();
            else
                any = true;
        }
    }
    return any;
}

void PrintCounts() {
    std::fprintf(stderr, "morva counts: atoms %d blocks %d windows %d timers %d\n", LiveAtoms(),
                 LiveGlobalBlocks(), LiveWindows(), LiveTimers());
    std::fflush(stderr);
}

Task* FindTask(HTASK task) {
    auto& tasks = System().tasks;
    auto found = tasks.find(task);
    return found != tasks.end() ? &found->second : nullptr;
}

// Falls back to the main task when the current handle no longer names one.
Task& CurrentTask() {
    SystemState& s = System();
    Task* t = FindTask(s.current_task);
    return t != nullptr ? *t : s.tasks[s.main_task];
}

HTASK MainTask() {
    return System().main_task;
}

HTASK CreateTask(const char* name) {
    SystemState& s = System();
    const HTASK handle = TakeHandle(s.tasks, &s.next_task, 1, 0xFFFE);
    if (handle == 0) return 0;
    Task& t = s.tasks[handle];
    t.handle = handle;
    t.name = name != nullptr ? name : "";
    // Marks the task for ServeTask, which dispatches its messages and calls its idle procedure
    // during other tasks' waits.
    t.served = true;
    return handle;
}

void DestroyTask(HTASK task) {
    SystemState& s = System();
    if (task == s.main_task || FindTask(task) == nullptr) return;
    // Handles are gathered before anything is destroyed, because DestroyWindow may change the
    // table being walked. The second pass looks again for what the first left.
    std::vector<HWND> own;
    for (const auto& [h, w] : s.windows)
        if (w.task == task && w.parent == 0) own.push_back(h);
    for (HWND h : own) DestroyWindow(h);
    std::vector<HWND> rest;  // children of other tasks' windows
    for (const auto& [h, w] : s.windows)
        if (w.task == task) rest.push_back(h);
    for (HWND h : rest) DestroyWindow(h);
    std::erase_if(s.timers, [task](const Timer& t) { return t.task == task; });
    if (s.current_task == task) s.current_task = s.main_task;
    s.tasks.erase(task);
}

bool IsTask(HTASK task) {
    return FindTask(task) != nullptr;
}

TaskScope::TaskScope(HTASK task) : previous_(System().current_task) {
    if (FindTask(task) != nullptr) System().current_task = task;
}

// The earlier task may have been destroyed inside the scope; the main task then becomes current.
TaskScope::~TaskScope() {
    System().current_task = FindTask(previous_) != nullptr ? previous_ : System().main_task;
}

// An idle procedure that returns true counts as progress, so the round ends without sleeping. One
// that always did so would keep the processor busy.
void SetTaskIdle(HTASK task, IdleProc idle) {
    if (Task* t = FindTask(task)) t->idle = std::move(idle);
}

// A size of 0 or less makes PostMessage refuse everything for this task. Messages already queued
// stay, even above a lowered limit.
void SetQueueLimit(HTASK task, int size) {
    if (Task* t = FindTask(task)) t->limit = size > 0 ? static_cast<size_t>(size) : 0;
}

int QueueLimit(HTASK task) {
    Task* t = FindTask(task);
    return t != nullptr ? static_cast<int>(t->limit) : 0;
}

int QueueLength(HTASK task) {
    Task* t = FindTask(task);
    return t != nullptr ? static_cast<int>(t->queue.size()) : 0;
}

// Looks without taking: the request stays until TakeMessage removes it.
bool QuitRequested(HTASK task, int* exit_code) {
    Task* t = FindTask(task);
    if (t == nullptr || !t->quit) return false;
    if (exit_code != nullptr) *exit_code = t->quit_code;
    return true;
}

void UseVirtualClock(bool on) {
    SystemState& s = System();
    if (on == s.virtual_clock) return;
    // Carry the time over so timers set before the switch keep their due times.
    const uint64_t now = Now();
    s.virtual_clock = on;
    // Going back to real time at 5000 puts the start 5000 ms before the present, so Now() carries
    // on from 5000. If that start lies before the clock's zero, the unsigned subtraction wraps and
    // the one in Now() wraps it back.
    if (on)
        s.virtual_now = now;
    else
        s.real_start_ns = MonotonicNs() - now * 1000000u;
}

bool VirtualClockInUse() {
    return System().virtual_clock;
}

uint64_t Now() {
    SystemState& s = System();
    if (s.virtual_clock) return s.virtual_now;
    return (MonotonicNs() - s.real_start_ns) / 1000000u;
}

// Moves the virtual time only; timers that fall due are marked in the next round. Does nothing on
// the real clock.
void AdvanceClock(uint32_t ms) {
    SystemState& s = System();
    if (s.virtual_clock) s.virtual_now += ms;
}

void SetIoHook(IoHook hook) {
    System().io_hook = std::move(hook);
}

void SetMessageSpy(std::function<void(const SpyRecord&)> spy) {
    System().spy = std::move(spy);
}

int LiveTimers() {
    return static_cast<int>(System().timers.size());
}

// Clears the window from every task's queue and from the timers, so nothing left over can reach a
// later window given the same handle.
void ForgetWindowMessages(HWND window) {
    SystemState& s = System();
    for (auto& [h, t] : s.tasks)
        std::erase_if(t.queue, [window](const MSG& m) { return m.hwnd == window; });
    std::erase_if(s.timers, [window](const Timer& t) { return t.window == window; });
}

}  // namespace win16

using namespace win16;

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SystemState& s = System();
    if (window == HWND_BROADCAST) {
        // The handles are copied and checked again before each send, because a window procedure
        // may destroy windows further down the list.
        std::vector<HWND> tops;
        for (const auto& [h, w] : s.windows)
            if (w.parent == 0 && !w.dying) tops.push_back(h);
        for (HWND h : tops)
            if (IsWindow(h)) SendMessage(h, message, wParam, lParam);
        return 0;
    }
    Window* w = FindWindowRecord(window);
    // The spy hears of the message before the procedure runs, so a message sent from inside it is
    // reported after this one.
    if (s.spy) s.spy(SpyRecord{true, w != nullptr, window, message, wParam, lParam});
    if (w == nullptr || w->proc == nullptr) return 0;
    WNDPROC proc = w->proc;
    // The procedure runs at once, past the queue and its limit, with the window's owner as the
    // current task.
    TaskScope scope(w->task);
    return proc(window, message, wParam, lParam);
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SystemState& s = System();
    if (window == HWND_BROADCAST) {
        std::vector<HWND> tops;
        for (const auto& [h, w] : s.windows)
            if (w.parent == 0 && !w.dying) tops.push_back(h);
        for (HWND h : tops) PostMessage(h, message, wParam, lParam);
        return TRUE;
    }
    Window* w = FindWindowRecord(window);
    Task* task = w != nullptr ? FindTask(w->task) : nullptr;
    // An unknown window and a full queue are refused alike; the spy is told of the refusal too.
    const bool room = task != nullptr && task->queue.size() < task->limit;
    if (s.spy) s.spy(SpyRecord{false, room, window, message, wParam, lParam});
    if (!room) return FALSE;
    task->queue.push_back(MakeMessage(window, message, wParam, lParam));
    return TRUE;
}

namespace {

// Runs a round on behalf of a call waiting for messages to `window`.
void RunRoundFor(HWND window, int block_ms) {
    std::vector<HWND>& awaited = System().awaited;
    // Waits nest when a handler run in this round waits itself, so awaited works as a stack. A
    // window of 0 is pushed as well, to keep each push matched by its pop.
    awaited.push_back(window);
    RunRound(block_ms);
    System().awaited.pop_back();
}

}  // namespace

BOOL GetMessage(MSG* message, HWND window, UINT first, UINT last) {
    for (;;) {
        if (TakeMessage(CurrentTask(), message, window, first, last, true))
            return message->message == WM_QUIT ? FALSE : TRUE;
        // A round may bring nothing that passes the filter, so the loop tries the queue again and
        // waits without limit each time.
        RunRoundFor(window, -1);
    }
}

BOOL PeekMessage(MSG* message, HWND window, UINT first, UINT last, UINT flags) {
    const bool remove = (flags & PM_REMOVE) != 0;
    if (TakeMessage(CurrentTask(), message, window, first, last, remove)) return TRUE;
    // Without a round no other task runs and no timer is newly marked due; only what was already
    // waiting can be found.
    if (flags & PM_NOYIELD) return FALSE;
    RunRoundFor(window, PEEK_WAIT_MS);
    return TakeMessage(CurrentTask(), message, window, first, last, remove) ? TRUE : FALSE;
}

bool win16::AwaitingMessageFor(HWND window) {
    if (window == 0) return false;
    // Outer waits count too, not just the innermost one.
    const std::vector<HWND>& awaited = System().awaited;
    return std::find(awaited.begin(), awaited.end(), window) != awaited.end();
}

BOOL TranslateMessage(const MSG* message) {
    return FALSE;
}

LRESULT DispatchMessage(const MSG* message) {
    if (message == nullptr) return 0;
    if (message->message == WM_TIMER) {
        for (const Timer& t : System().timers) {
            if (t.window == message->hwnd && t.id == message->wParam && t.proc != nullptr) {
                // Copied before the call, since the procedure may kill its own timer; the loop is
                // left straight after for the same reason.
                TIMERPROC proc = t.proc;
                proc(message->hwnd, WM_TIMER, t.id, static_cast<DWORD>(Now()));
                return 0;
            }
        }
    }
    // The window may have been destroyed after the message was taken from the queue.
    if (message->hwnd == 0 || !IsWindow(message->hwnd)) return 0;
    Window* w = FindWindowRecord(message->hwnd);
    WNDPROC proc = w->proc;
    TaskScope scope(w->task);
    return proc(message->hwnd, message->message, message->wParam, message->lParam);
}

// Queues nothing: it sets the flag that TakeMessage turns into WM_QUIT once the queue and the due
// ticks have nothing to give. A second call before that replaces the exit code.
void PostQuitMessage(int exit_code) {
    Task& t = CurrentTask();
    t.quit = true;
    t.quit_code = exit_code;
}

BOOL SetMessageQueue(int size) {
    if (size <= 0) return FALSE;
    Task& t = CurrentTask();
    // Whatever was waiting is dropped, so this belongs before the task's first messages.
    t.queue.clear();
    t.limit = static_cast<size_t>(size);
    return TRUE;
}

UINT SetTimer(HWND window, UINT id, UINT elapse_ms, TIMERPROC proc) {
    SystemState& s = System();
    HTASK task = s.current_task;
    if (window != 0) {
        Window* w = FindWindowRecord(window);
        if (w == nullptr) return 0;
        // Ticks go to the task that owns the window, whichever task sets the timer.
        task = w->task;
    } else {
        // Without a window the caller's id is ignored and a fresh one is given, which KillTimer
        // then needs.
        id = s.next_system_timer++;
        if (s.next_system_timer == 0) s.next_system_timer = 0x7F00;
    }
    for (Timer& t : s.timers) {
        // Setting a timer again restarts its period and drops a tick not yet taken, rather than
        // adding a second timer.
        if (t.window == window && t.id == id) {
            t.elapse = elapse_ms;
            t.due = Now() + elapse_ms;
            t.pending = false;
            t.proc = proc;
            return id;
        }
    }
    Timer t;
    t.window = window;
    t.id = id;
    t.task = task;
    t.elapse = elapse_ms;
    t.due = Now() + elapse_ms;
    t.proc = proc;
    s.timers.push_back(t);
    return id == 0 ? 1 : id;
}

BOOL KillTimer(HWND window, UINT id) {
    auto& timers = System().timers;
    const size_t before = timers.size();
    // A due tick lives in the timer record, so it goes with the timer and no WM_TIMER follows.
    std::erase_if(timers, [&](const Timer& t) { return t.window == window && t.id == id; });
    return timers.size() != before ? TRUE : FALSE;
}

DWORD GetTickCount() {
    // Cut to 32 bits, the count starts again at 0 after 4294967296 ms, about 49.7 days. It follows
    // the virtual clock when that is in use.
    return static_cast<DWORD>(Now());
}
DWORD GetCurrentTime() {
    return GetTickCount();
}

HTASK GetCurrentTask() {
    return System().current_task;
}
