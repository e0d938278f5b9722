// instdir: called by the install batch file as `instdir [name [default-directory]]`. Asks where
// the software is to go, makes every missing level of that directory, asks before reusing one
// that exists, makes it the current directory of its drive and reports the drive back.
//
// Exit code: 3 to 9 for the directory's drive C: to I:; 1 for any other drive, at once and
// without a message; 0 when the installation is aborted, after the abort message on stderr.
//
// The answer is one line of standard input. A line of 80 characters or more is refused and
// none of it is used: it is read to its end, so nothing of it is left for whoever reads the
// input after us. The text ends at a NUL byte, if the line holds one.
#include <cctype>
#include <cstring>
#include <string>

#include "morva_version.h"
#include "platform/dos/dos_install.h"

namespace {

constexpr size_t kMaxAnswer = 80;  // an answer must be shorter than this

constexpr char kUsage[] =
    "usage: instdir [NAME [DEFAULT-DIRECTORY]]\n"
    "Asks where NAME is to be installed (DEFAULT-DIRECTORY when the answer is empty, C:\\ without\n"
    "one), makes every missing level of that directory and makes it the current one of its\n"
    "drive. Drives are the folders of MORVA_DRIVES.\n"
    "Exit: 3 to 9 for the drive C: to I:; 1 for any other drive; 0 when aborted.\n"
    "       instdir --help | --version\n";

int abort_installation(const std::string& name) {
    dos::write_err("    Aborting installation of " + name + ".\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Only these two words are the program's own; every other first word is the name.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        dos::write_out(kUsage);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        dos::write_out(std::string("instdir ") + MORVA_VERSION + "\n");
        return 0;
    }
    const std::string name = argc > 1 ? argv[1] : "the software";
    const std::string default_dir = argc > 2 ? argv[2] : "C:\\";

    dos::write_out("\nWhere would you like " + name + " to reside? \n\t[" + default_dir + "] ");
    std::string line;
    size_t length = 0;
    if (!dos::read_line(&line, kMaxAnswer, &length)) {
        dos::write_err("\n    Sorry, I can't understand that.\n");
        return abort_installation(name);
    }
    if (length >= kMaxAnswer) {
        dos::write_out("\n    Sorry, pathname must be less than " + std::to_string(kMaxAnswer) +
                       " characters long.\n");
        return abort_installation(name);
    }
    const std::string dir = line.empty() ? default_dir : std::string(line.c_str());

    // A: = 1; only C: to I: can take the software.
    const int drive = dir.size() >= 2 && dir[1] == ':'
                          ? std::toupper(static_cast<unsigned char>(dir[0])) - 64
                          : dos::current_drive() - 'A' + 1;
    if (drive < 3 || drive > 9) return 1;

    // Make each level in turn; one that exists already (access denied) is passed over.
    bool created = false;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '\\' && dir[i] != '/') continue;
        if (i == 0 || dir[i - 1] == ':') continue;  // a root is no level to make
        switch (dos::make_dir(dir.substr(0, i).c_str())) {
            case dos::DosError::none:
                created = true;
                break;
            case dos::DosError::access_denied:
                break;
            case dos::DosError::path_not_found:
                dos::write_out("\n    Sorry, I can't create " + dir + "\n");
                return abort_installation(name);
            default:
                dos::write_out("\n    Sorry, I can't understand that.\n");
                return abort_installation(name);
        }
    }

    if (!created) {
        dos::write_out("\nThat pathname already exists.  Shall I overwrite? [N] ");
        const int answer = dos::read_char();
        if (answer != 'Y' && answer != 'y') return abort_installation(name);
    }

    if (dos::change_dir(dir.c_str()) != dos::DosError::none) {
        dos::write_out("\n    Sorry, I could not change directory to '" + dir + "'.\n");
        return abort_installation(name);
    }
    return drive;
}
