// instboot: the program the user starts from the installation diskette. It looks for the
// install batch file instmor.bat on A: and, when the machine has a second diskette drive, on B:,
// and runs the first one found through command.com with the drive letter as its parameter.
//
// Exit code: the command interpreter's; 255 when it cannot be found or started (nothing is
// printed then); 2 (DOS's "file not found") when no batch file was found, after the message,
// so that whoever started us sees the failure.
#include <cstring>
#include <string>

#include "morva_version.h"
#include "platform/dos/dos_install.h"

namespace {

constexpr char kUsage[] =
    "usage: instboot\n"
    "Runs the install batch file instmor.bat from A: (or B: on a machine with two diskette\n"
    "drives) through command.com, with the drive letter as its parameter. Drives are the folders\n"
    "of MORVA_DRIVES; A: and B: mapped count as diskette drives.\n"
    "Exit: the batch file's; 2 when none was found; 255 when command.com cannot be started.\n"
    "       instboot --help | --version\n";

constexpr int kCannotStart = 255;
constexpr int kNoBatchFile = 2;

// A drive with no diskette in it should just fail the probe, never ask the user.
dos::CriticalAction fail_every_error(const dos::CriticalError&) {
    return dos::CriticalAction::fail;
}

int run_batch(const char* batch_file, const char* drive_letter) {
    const int code = dos::run_program("command.com", {"/c", batch_file, drive_letter});
    return code < 0 ? kCannotStart : code;
}

}  // namespace

int main(int argc, char** argv) {
    // Only these two words are the program's own; any other argument is passed over, as ever.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        dos::write_out(kUsage);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        dos::write_out(std::string("instboot ") + MORVA_VERSION + "\n");
        return 0;
    }
    // Bits 6-7 of the equipment word: diskette drives minus one.
    const bool second_diskette = (dos::equipment_list() & 0x00C0) != 0;
    dos::set_critical_error_handler(fail_every_error);

    if (dos::can_open_for_read("a:instmor.bat")) return run_batch("a:instmor.bat", "a");
    if (second_diskette) {
        if (dos::can_open_for_read("b:instmor.bat")) return run_batch("b:instmor.bat", "b");
        dos::write_out("no batch file found on b:\n\n");
        return kNoBatchFile;
    }
    // With one diskette drive B: is A: again; there is nothing more to look at.
    dos::write_out("no batch file found on a: or b:\n\n");
    return kNoBatchFile;
}
