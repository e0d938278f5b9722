// morvadbf: the stand-in's program entry. As an operating system would, it reads the command
// line and the settings, finds the socket path, takes the instance lock that tells the program
// whether another copy runs, sets up the drives, and then calls the program's WinMain. With
// --per-client it runs the listener instead, which calls WinMain in a process of its own for
// each client connection (platform/gateway/listener.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morva_version.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "platform/gateway/gateway.h"
#include "platform/gateway/listener.h"
#include "platform/gateway/socket_path.h"
#include "platform/win16/win16.h"
#include "server/conversation.h"
#include "server/server.h"

namespace {

constexpr char kUsage[] =
    "usage: morvadbf [--keep-running] [--per-client]\n"
    "Serves dBASE data files (.DBF) and their indexes (.NDX) to DDE clients on a local socket.\n"
    "  --keep-running  stay up when the last conversation ends; SIGTERM or SIGINT ends the\n"
    "                  server, closing every open file\n"
    "  --per-client    give each client connection an engine of its own (a process): clients\n"
    "                  share only the files; at most MORVA_MAX_CLIENTS (default 64) at once\n"
    "  --help          show this text\n"
    "  --version       show the program's name and version\n"
    "Without --keep-running the last conversation's terminate ends the server (with\n"
    "--per-client: the last client's leaving).\n"
    "Settings: MORVA_DRIVES (C=/folder;D=/other, default C= the working folder), MORVA_SOCKET\n"
    "(default $XDG_RUNTIME_DIR/morvadbf/dde.sock, else /tmp/morvadbf-UID/dde.sock), MORVA_SYNC,\n"
    "MORVA_LOCK_TIMEOUT, MORVA_CACHE_MB, MORVA_MAP (auto: map files on local drives only),\n"
    "MORVA_MAX_CLIENTS, MORVA_SPIN_US (an engine's wait for its client), MORVA_TRACE=1.\n"
    "Exit: 0 ended, or another copy serves the socket; 1 cannot serve; 2 usage or a bad setting.\n";

// Runs the program with the gateway serving its clients, and gives its exit code.
int RunWithClients(gateway::Gateway& dde_socket, const win16::ProgramStart& start, char** argv) {
    // Tests count atoms and blocks: once before the program runs, on SIGUSR1, and at the end.
    const char* counts = std::getenv("MORVA_COUNTS");
    const bool counting = counts != nullptr && counts[0] == '1';
    if (counting) win16::PrintCounts();
    // A lock wait keeps reading the clients' frames, and a termination signal ends it.
    if (!start.another_instance)
        dos::set_lock_pause([&dde_socket](int ms) { return dde_socket.ReadAside(ms); });
    // The options are the entry's own: the program gets an empty command line.
    const int result = win16::RunProgram(WinMain, start, 1, argv);
    dos::set_lock_pause(nullptr);
    dde_socket.Stop();
    if (counting) win16::PrintCounts();
    return result;
}

// In a process the listener started for one client connection: the whole program, for that
// client alone. It lives as long as the connection (the listener decides when the service
// ends), so the client's conversations may come and go on it.
int ServeOneClient(int connection_fd, int client, char** argv) {
    server_state.keep_running = true;
    const std::string source =
        "client " + std::to_string(client) + " (pid " + std::to_string(getpid()) + ")";
    gateway::Gateway dde_socket;
    std::string error;
    if (!dde_socket.ServeOne(connection_fd, source, &error)) {
        std::fprintf(stderr, "morvadbf: %s: %s\n", source.c_str(), error.c_str());
        return 1;
    }
    win16::ProgramStart start;
    start.announce = false;  // the listener has said it all
    return RunWithClients(dde_socket, start, argv);
}

}  // namespace

int main(int argc, char** argv) {
    bool keep_running = false;
    bool per_client = false;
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
        if (std::strcmp(argv[i], "--per-client") == 0) {
            per_client = true;
            continue;
        }
        std::fprintf(stderr, "morvadbf: unknown argument %s\n%s", argv[i], kUsage);
        return 2;
    }

    std::string error;
    int max_clients = gateway::DEFAULT_MAX_CLIENTS;
    if (!dos::load_settings(&error) || !dos::load_drive_map(&error) ||
        !gateway::load_max_clients(&max_clients, &error)) {
        std::fprintf(stderr, "morvadbf: %s\n", error.c_str());
        return 2;
    }
    const std::string socket = gateway::socket_path();
    if (!gateway::prepare_socket_folder(socket, &error)) {
        std::fprintf(stderr, "morvadbf: %s\n", error.c_str());
        return 1;
    }
    gateway::InstanceLock lock;
    const gateway::InstanceLock::State state = lock.acquire(socket, &error);
    if (state == gateway::InstanceLock::State::kFailed) {
        std::fprintf(stderr, "morvadbf: %s\n", error.c_str());
        return 1;
    }

    win16::ProgramStart start;
    start.another_instance = state == gateway::InstanceLock::State::kHeldElsewhere;
    if (start.another_instance) {
        // The program itself ends at once and says nothing; whoever started it learns why.
        const long holder = lock.holder_pid();
        const std::string by =
            holder > 0 ? "process " + std::to_string(holder) : std::string("another process");
        std::fprintf(stderr, "morvadbf: %s is served already, by %s\n", socket.c_str(),
                     by.c_str());
        // A listener would only start engines of programs that end at once.
        if (per_client) return 0;
    }
    start.start_note = "socket " + socket + ", drives " + dos::describe_drive_map() + ", " +
                       dos::describe_settings() + " (" + dos::describe_drive_access() + ")" +
                       (per_client ? ", an engine per client (at most " +
                                         std::to_string(max_clients) + ")"
                                   : "") +
                       (keep_running ? ", keeps running" : "");

    if (per_client) {
        // The listener forks before anything of the program is made; each engine makes its own.
        gateway::ListenerOptions options;
        options.max_clients = max_clients;
        options.keep_running = keep_running;
        const char* trace = std::getenv("MORVA_TRACE");
        options.trace = trace != nullptr && std::strcmp(trace, "1") == 0;
        gateway::Listener listener;
        if (!listener.Start(socket, options, &error)) {
            std::fprintf(stderr, "morvadbf: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s: %s\n", FRAME_TITLE, start.start_note.c_str());
        std::fflush(stderr);
        return listener.Run(&lock, [argv](int fd, int client) {
            return ServeOneClient(fd, client, argv);
        });
    }

    server_state.keep_running = keep_running;
    // The clients' socket, served while the program runs; it goes after the program's end, so
    // the clients still get what the program posted last.
    gateway::Gateway dde_socket;
    if (!start.another_instance && !dde_socket.Start(socket, &error)) {
        std::fprintf(stderr, "morvadbf: %s\n", error.c_str());
        return 1;
    }
    return RunWithClients(dde_socket, start, argv);
}
