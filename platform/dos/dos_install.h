// Installer services of the DOS stand-in: what instboot and instdir need of DOS beyond the file
// services of dos.h. Names resolve through the drive map of dos.h.
//
// Current drive and directories: the current drive starts as C: (MORVA_CURRENT_DRIVE=D, read
// when these services are first used, starts on D:, as the shell that started the program would
// have left it); each drive's current directory starts at its root. Both live in this process
// and end with it; name resolution of dos.h follows them.
//
// Critical errors: a mapped drive whose host directory is missing, not a directory or not
// readable is "not ready", like a diskette drive with its door open. Touching it raises a
// critical error, answered by the installed handler. Without one, DOS's own asks on the console
// ("Abort, Retry, Fail?" on stderr, the answer a key from stdin; Abort and end of input end the
// program with exit code 0). An unmapped drive is no critical error: the call just fails.
//
// Standard input is read byte by byte, so a program takes no more of an input it shares with
// the batch file than it asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// ---- equipment list ---------------------------------------------------------------------------
// The BIOS equipment word: bit 0 set when there is a diskette drive, bits 6-7 the number of
// diskette drives minus one. The diskette drives are A: and B:, each counted when mapped.
uint16_t equipment_list();

// ---- critical errors --------------------------------------------------------------------------
enum class CriticalAction : uint8_t { ignore = 0, retry = 1, abort = 2, fail = 3 };
enum class CriticalKind : uint8_t { not_ready, write_protect };
struct CriticalError {
    char drive;  // 'A'-'Z'
    bool writing;
    CriticalKind kind;
};
using CriticalHandler = CriticalAction (*)(const CriticalError& error);
// Installs the handler for later critical errors; nullptr restores DOS's own. Returns the
// previous one. Ignore is taken as fail: none of these services can go on without the drive.
CriticalHandler set_critical_error_handler(CriticalHandler handler);

// ---- directories and the current drive --------------------------------------------------------
// DOS error numbers, as functions 39h and 3Bh report them.
enum class DosError : int16_t {
    none = 0,
    path_not_found = 3,
    access_denied = 5,
    general_failure = 31,
    fail_on_critical = 83,  // the critical-error handler answered fail
};

// Makes one directory (function 39h). path_not_found: a level above it is missing or no
// directory, the name cannot be one, or the drive is unmapped; access_denied: the name exists
// already (directory or file, a drive's root included) or may not be made there.
DosError make_dir(const char* dos_path);
// Makes dos_path the current directory of its drive (function 3Bh); the current drive stays.
// path_not_found when it is no existing directory.
DosError change_dir(const char* dos_path);

char current_drive();  // 'A'-'Z'
// The current directory of a drive, in the host's spelling: "\" or "\apps\tool".
std::string current_dir(char letter);
// dos_path made absolute against the current drive and directories, with . and .. applied
// ("D:\apps\tool", a root is "D:\"); empty when it names no drive letter A-Z.
std::string full_path(const char* dos_path);

// Opens the file for reading and closes it again at once: true when that worked.
bool can_open_for_read(const char* dos_path);

// ---- programs ---------------------------------------------------------------------------------
// Starts a program with the process's environment and waits for it. The name is tried as a DOS
// name in the current directory of the current drive, then in each directory of the host PATH
// in order. args are the program's arguments, passed as they are (no shell). Returns its exit
// code (128 + signal number when a signal ended it), or -1 when it cannot be found or started.
int run_program(const char* name, const std::vector<std::string>& args);

// ---- standard input and output ----------------------------------------------------------------
// Reads one line from standard input, up to and with its LF (a CR before the LF is dropped, as
// text mode does). Keeps at most `keep` characters of it in *line and sets *length to the
// whole line's length; the rest of a longer line is consumed. False at end of input before any
// byte was read.
bool read_line(std::string* line, size_t keep, size_t* length);
// One byte of standard input, or -1 at its end.
int read_char();
void write_out(std::string_view text);
void write_err(std::string_view text);

}  // namespace dos
