// Installer services of the DOS stand-in: equipment list, critical errors, directories, the
// current drive, starting programs and standard input and output. See dos_install.h.
#include "platform/dos/dos_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"

// Carries out DOS-style calls on the host: a DOS name is first made absolute as text, its drive is
// then checked for readiness, and only after that does resolve turn it into a host path for the
// system call. A drive that isn't ready goes to the critical-error handler, whose answer either
// repeats the check or makes the call fail. The current drive and directories are shared with name
// resolution through state(), and functions here that use them go through install_state() first so
// that the starting drive has been applied. Console input and output use the raw descriptors, not
// stdio.
extern char** environ;

namespace dos {
namespace {

// The current drive and directories live in DosState, where name resolution reads them.
struct InstallState {
    bool started = false;
    // Null means that ask_console answers.
    CriticalHandler handler = nullptr;
};

InstallState& install_state() {
    static InstallState s;
    if (!s.started) {
        s.started = true;
        // Must come before the starting drive is applied: loading the map sets the current drive
        // back to C: and would overwrite it.
        ensure_drives();
        // The drive the program was started on: DOS keeps it for the whole machine, we take it
        // from whoever started us.
        const char* start = std::getenv("MORVA_CURRENT_DRIVE");
        if (start != nullptr && start[0] != '\0' && (start[1] == '\0' || start[1] == ':')) {
            const unsigned char c = static_cast<unsigned char>(start[0]);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
                // Clearing bit 0x20 folds to upper case: 'd' (0x64) becomes 'D' (0x44), which
                // gives index 3.
                state().current_drive = (c & ~0x20) - 'A';
            }
        }
    }
    return s;
}

// The current directory of a drive below its root, "" or "apps\tool".
std::string& drive_dir(char letter) {
    // Called for its side effect, the first-use setup. The letter must already be upper case A-Z,
    // since it indexes the array unchecked. The result refers to the shared state, so assigning to
    // it changes the directory.
    install_state();
    return state().current_dir[letter - 'A'];
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nobody to tell
        }
        // A pipe or terminal may take only part of the text; the loop goes on with what is left.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

CriticalAction ask_console(const CriticalError& error) {
    std::string text = "\n";
    text += error.kind == CriticalKind::not_ready ? "Not ready" : "Write protect error";
    text += error.writing ? " writing drive " : " reading drive ";
    text += error.drive;
    text += "\nAbort, Retry, Fail?";
    write_err(text);
    for (;;) {
        // Keys other than the three, line ends included, are skipped without asking again.
        const int c = read_char();
        if (c < 0) {
            write_err("\n");
            return CriticalAction::abort;
        }
        const char key = static_cast<char>(c | 0x20);
        if (key == 'a' || key == 'r' || key == 'f') {
            write_err(std::string(1, static_cast<char>(c)) + "\n");
            return key == 'a'   ? CriticalAction::abort
                   : key == 'r' ? CriticalAction::retry
                                : CriticalAction::fail;
        }
    }
}

// Asks the handler what to do about a critical error: retry or fail. Abort ends the program.
CriticalAction raise_critical(char drive, bool writing, CriticalKind kind) {
    // Abort doesn't return from here, so callers need only compare the result with retry.
    CriticalHandler handler =
        install_state().handler != nullptr ? install_state().handler : ask_console;
    const CriticalAction action = handler(CriticalError{drive, writing, kind});
    if (action == CriticalAction::abort) {
        std::fflush(nullptr);
        std::exit(0);
    }
    return action == CriticalAction::retry ? CriticalAction::retry : CriticalAction::fail;
}

enum class Reach { ready, unmapped, failed };

// A mapped drive is ready when its host directory can be listed and entered.
Reach reach_drive(char letter, bool writing) {
    for (;;) {
        // Looked up and tested afresh on each round, so a folder that has appeared since the
        // question was asked satisfies a retry.
        const std::string root = drive_root(letter);
        if (root.empty()) return Reach::unmapped;
        struct stat sb;
        if (::stat(root.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) &&
            ::access(root.c_str(), R_OK | X_OK) == 0) {
            return Reach::ready;
        }
        if (raise_critical(letter, writing, CriticalKind::not_ready) != CriticalAction::retry) {
            return Reach::failed;
        }
    }
}

bool is_regular_file(const std::string& host) {
    struct stat sb;
    return ::stat(host.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

int spawn_and_wait(const std::string& host, const std::vector<std::string>& args) {
    // The pointers borrow from host and args, which outlive the spawn; the list must end in a null
    // pointer. The program sees its host path as argument zero.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(host.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // With no file actions given, the child inherits standard input and output and reads on where
    // this process stopped.
    if (::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

uint16_t equipment_list() {
    const int drives = (drive_root('A').empty() ? 0 : 1) + (drive_root('B').empty() ? 0 : 1);
    if (drives == 0) return 0;
    // One drive gives 0x0001. Two give 0x0001 | (1 << 6) = 0x0041.
    return static_cast<uint16_t>(0x0001 | ((drives - 1) << 6));
}

CriticalHandler set_critical_error_handler(CriticalHandler handler) {
    CriticalHandler previous = install_state().handler;
    install_state().handler = handler;
    return previous;
}

char current_drive() {
    install_state();
    return static_cast<char>('A' + state().current_drive);
}

std::string current_dir(char letter) {
    // Characters that aren't letters stay outside A-Z after the folding: '1' (0x31) becomes 0x11
    // and is refused below.
    const unsigned char c = static_cast<unsigned char>(letter) & ~0x20;
    if (c < 'A' || c > 'Z') return std::string();
    return "\\" + drive_dir(static_cast<char>(c));
}

// Works on the text alone and never looks at the disk, so the result need not exist. With D:
// current in apps\tool, "..\x" becomes "\apps\tool\..\x" and ends as "D:\apps\x". Null counts as
// an empty name and gives the current directory.
std::string full_path(const char* dos_path) {
    std::string_view path = dos_path != nullptr ? dos_path : "";
    char drive = current_drive();
    if (path.size() >= 2 && path[1] == ':') {
        const unsigned char c = static_cast<unsigned char>(path[0]);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::string();
        drive = static_cast<char>(c & ~0x20);
        path.remove_prefix(2);
    }
    std::string text;
    // The directory is that of the named drive, not of the current one: "E:x" starts from E:'s
    // directory. At a root this yields two separators in a row, which the loop below skips as an
    // empty part.
    if (path.empty() || !is_separator(path[0])) text = "\\" + drive_dir(drive) + "\\";
    text += path;

    // The parts are views into text, so text must not change until full has been built.
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        const std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();  // never above the root
            continue;
        }
        parts.push_back(part);
    }
    std::string full(1, drive);
    full += ":";
    for (std::string_view part : parts) {
        full += "\\";
        full += part;
    }
    // Only a root comes out three characters long; make_dir and change_dir recognise it by that.
    if (parts.empty()) full += "\\";
    return full;
}

DosError make_dir(const char* dos_path) {
    const std::string full = full_path(dos_path);
    if (full.empty()) return DosError::path_not_found;
    for (;;) {
        switch (reach_drive(full[0], true)) {
            case Reach::unmapped:
                return DosError::path_not_found;
            case Reach::failed:
                return DosError::fail_on_critical;
            case Reach::ready:
                // Leaves the switch only; the attempt goes on below.
                break;
        }
        if (full.size() == 3) return DosError::access_denied;  // a root is always there
        std::string host;
        // The last part may be missing here. If it exists in another case, resolve returns the
        // existing spelling, so making "APPS" beside "apps" fails with EEXIST instead of creating
        // a second directory.
        if (!resolve(full.c_str(), &host, false)) return DosError::path_not_found;
        if (::mkdir(host.c_str(), 0777) == 0) return DosError::none;
        switch (errno) {
            case EEXIST:
            case EACCES:
            case EPERM:
                return DosError::access_denied;
            case ENOENT:
            case ENOTDIR:
            case ENAMETOOLONG:
                return DosError::path_not_found;
            case EROFS:
                if (raise_critical(full[0], true, CriticalKind::write_protect) ==
                    CriticalAction::retry) {
                    // Continues the outer loop, so readiness and the name are both checked again
                    // before the next mkdir.
                    continue;
                }
                return DosError::fail_on_critical;
            default:
                return DosError::general_failure;
        }
    }
}

DosError change_dir(const char* dos_path) {
    const std::string full = full_path(dos_path);
    if (full.empty()) return DosError::path_not_found;
    switch (reach_drive(full[0], false)) {
        case Reach::unmapped:
            return DosError::path_not_found;
        case Reach::failed:
            return DosError::fail_on_critical;
        case Reach::ready:
            break;
    }
    // Assigned only once every check has passed, so a failed call leaves the old directory in
    // place.
    std::string& dir = drive_dir(full[0]);
    if (full.size() == 3) {
        dir.clear();
        return DosError::none;
    }
    std::string host;
    struct stat sb;
    if (!resolve(full.c_str(), &host, true) || ::stat(host.c_str(), &sb) != 0 ||
        !S_ISDIR(sb.st_mode)) {
        return DosError::path_not_found;
    }
    // Kept in the host's spelling, as name resolution expects it.
    const std::string root = drive_root(full[0]);
    // With root "/srv/c" and host "/srv/c/apps/tool", "/apps/tool" remains; the leading slash goes
    // and the result is "apps\tool".
    std::string below = host.size() > root.size() ? host.substr(root.size()) : std::string();
    while (!below.empty() && below.front() == '/') below.erase(0, 1);
    for (char& c : below) {
        if (c == '/') c = '\\';
    }
    dir = below;
    return DosError::none;
}

bool can_open_for_read(const char* dos_path) {
    const std::string full = full_path(dos_path);
    // The readiness check can raise a critical error, so even this probe may ask the user or end
    // the program.
    if (full.empty() || reach_drive(full[0], false) != Reach::ready) return false;
    std::string host;
    if (!resolve(full.c_str(), &host, true)) return false;
    // Non-blocking so that a FIFO of that name cannot hang the probe.
    const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Asks about the opened descriptor, not the name, so the answer concerns the very file that
    // was opened. Directories and devices count as false.
    struct stat sb;
    const bool file = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    ::close(fd);
    return file;
}

int run_program(const char* name, const std::vector<std::string>& args) {
    std::fflush(nullptr);  // what we printed comes before what it prints
    const std::string full = full_path(name);
    // A drive that is unmapped or answered with fail doesn't end the search; the host PATH is
    // still tried.
    if (!full.empty() && reach_drive(full[0], false) == Reach::ready) {
        std::string host;
        if (resolve(full.c_str(), &host, true) && is_regular_file(host)) {
            return spawn_and_wait(host, args);
        }
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const size_t end = rest.find(':');
        const std::string_view dir = rest.substr(0, end);
        // The last entry has no colon: substr has then taken all that was left, and rest becomes
        // empty to end the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (dir.empty()) continue;  // the current directory was tried first
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        // The first regular file decides: if it cannot be started, the result is -1 and later
        // directories aren't tried.
        if (is_regular_file(candidate)) return spawn_and_wait(candidate, args);
    }
    return -1;
}

bool read_line(std::string* line, size_t keep, size_t* length) {
    line->clear();
    size_t count = 0;
    auto store = [&](char c) {
        // Counts past the limit without storing: "abc" with keep 2 leaves "ab" and a length of 3.
        if (count < keep) line->push_back(c);
        ++count;
    };
    bool any = false;
    bool pending_cr = false;
    for (;;) {
        const int c = read_char();
        if (c < 0) break;
        any = true;
        if (c == '\n') {
            pending_cr = false;
            break;
        }
        // A CR is held back until the next byte shows whether it belongs to the line end.
        // "a\r\r\n" therefore gives "a\r" with length 2: the first CR is data, the second goes
        // with the LF.
        if (pending_cr) store('\r');
        pending_cr = c == '\r';
        if (!pending_cr) store(static_cast<char>(c));
    }
    // Input ended right after a CR, so no LF claims it and it counts as data.
    if (pending_cr) store('\r');
    *length = count;
    // An empty line returns true with length 0, which sets it apart from end of input.
    return any;
}

int read_char() {
    // Unsigned, so that byte 0xFF comes back as 255 and not as the -1 that means the end. A read
    // error also returns -1.
    unsigned char byte;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Bypasses stdio's buffer: text still waiting there from printf appears after this unless it is
// flushed first.
void write_out(std::string_view text) {
    write_all(STDOUT_FILENO, text);
}
void write_err(std::string_view text) {
    write_all(STDERR_FILENO, text);
}

}  // namespace dos
