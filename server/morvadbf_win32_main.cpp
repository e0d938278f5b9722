// morvadbf on Windows: the program entry. It reads the command line and the settings, learns
// whether another copy runs in this session, and calls the program's WinMain; clients are the
// session's DDE clients, DDEML's and raw WM_DDE messages' alike.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morva_version.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "platform/gateway/trace.h"
#include "platform/win16/win16.h"
#include "platform/win32/win32.h"
#include "server/conversation.h"
#include "server/server.h"

namespace {

constexpr char kUsage[] =
    "usage: morvadbf [--keep-running]\n"
    "Serves dBASE data files (.DBF) and their indexes (.NDX) to the DDE clients of this session\n"
    "(application MORVADBF.EXE, any topic).\n"
    "  --keep-running  stay up when the last conversation ends; WM_CLOSE (taskkill without /F),\n"
    "                  Ctrl+C or Ctrl+Break ends the server, closing every open file\n"
    "  --help          show this text\n"
    "  --version       show the program's name and version\n"
    "Without --keep-running the last conversation's terminate ends the server.\n"
    "File names are the host's, with their drive letters. Settings: MORVA_SYNC,\n"
    "MORVA_LOCK_TIMEOUT, MORVA_CACHE_MB, MORVA_TRACE=1.\n"
    "Exit: 0 ended, or another copy serves the session; 1 cannot serve; 2 usage or a bad setting.\n";

}  // namespace

int main(int argc, char** argv) {
    bool keep_running = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("morvadbf %s\n", MORVA_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--keep-running") == 0) {
            keep_running = true;
            continue;
        }
        std::fprintf(stderr, "morvadbf: unknown argument %s\n%s", argv[i], kUsage);
        return 2;
    }

    std::string error;
    if (!dos::load_settings(&error) || !dos::load_drive_map(&error)) {
        std::fprintf(stderr, "morvadbf: %s\n", error.c_str());
        return 2;
    }
    dos::mutable_settings().map = dos::MapMode::off;  // nothing is mapped on Windows (platform/win32)
    win16::ProgramStart start;
    start.another_instance = win32::AnotherInstanceRuns(APPLICATION_NAME);
    if (start.another_instance) {
        // The program itself ends at once and says nothing; whoever started it learns why.
        std::fprintf(stderr, "morvadbf: another copy serves this session's DDE clients already\n");
    }
    start.start_note = "drives " + dos::describe_drive_map() + ", " + dos::describe_settings() +
                       (keep_running ? ", keeps running" : "");
    server_state.keep_running = keep_running;
    const char* trace = std::getenv("MORVA_TRACE");
    if (trace != nullptr && std::strcmp(trace, "1") == 0)
        gateway::StartTrace(stderr, [](HWND window) { return GetWindowTask(window) != 0; });
    // The options are the entry's own: the program gets an empty command line.
    return win16::RunProgram(WinMain, start, 1, argv);
}
