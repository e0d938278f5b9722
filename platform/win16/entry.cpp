// The program entry: signals, the command line, and the call of the program's own entry.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/win16/system.h"

namespace {

int signal_fd = -1;

// Only async-signal-safe work here: the scheduler turns the byte into WM_CLOSE.
void OnSignal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    win16::NoteSignal();
    if (signal_fd >= 0) {
        ssize_t ignored = write(signal_fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void CatchSignals() {
    signal_fd = win16::WakeWriteDescriptor();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking poll returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A listener forks its engines with these blocked, so that one asked to end before it could
    // catch them ends through its own path here, not by the signal's default.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    const char* counts = std::getenv("MORVA_COUNTS");
    if (counts != nullptr && counts[0] == '1') sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace

namespace win16 {

int RunProgram(ProgramEntry entry, const ProgramStart& start, int argc, char** argv) {
    SystemState& s = System();
    CreateWakePipe();
    if (start.handle_signals) CatchSignals();
    s.start_note = start.start_note;
    s.start_line_written = !start.announce;
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) command_line += ' ';
        command_line += argv[i];
    }
    return entry(PROGRAM_INSTANCE, start.another_instance ? PREVIOUS_INSTANCE : 0,
                 command_line.data(), SW_SHOWNORMAL);
}

}  // namespace win16
