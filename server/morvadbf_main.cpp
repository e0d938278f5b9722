// morvadbf: the stand-in's program entry. As an operating system would, it finds the socket
// path, takes the instance lock that tells the program whether another copy runs, sets up the
// drives, and then calls the program's WinMain.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "platform/gateway/gateway.h"
#include "platform/gateway/socket_path.h"
#include "platform/win16/win16.h"
#include "server/server.h"

int main(int argc, char** argv) {
    std::string error;
    if (!dos::load_settings(&error)) {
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

    dos::load_drive_map();
    win16::ProgramStart start;
    start.another_instance = state == gateway::InstanceLock::State::kHeldElsewhere;
    start.start_note = "socket " + socket + ", drives " + dos::describe_drive_map() + ", " +
                       dos::describe_settings();
    // The clients' socket, served while the program runs; it goes after the program's end, so
    // the clients still get what the program posted last.
    gateway::Gateway dde_socket;
    if (!start.another_instance && !dde_socket.Start(socket, &error)) {
        std::fprintf(stderr, "morvadbf: %s\n", error.c_str());
        return 1;
    }
    // Tests count atoms and blocks: once before the program runs, on SIGUSR1, and at the end.
    const char* counts = std::getenv("MORVA_COUNTS");
    const bool counting = counts != nullptr && counts[0] == '1';
    if (counting) win16::PrintCounts();
    const int result = win16::RunProgram(WinMain, start, argc, argv);
    dde_socket.Stop();
    if (counting) win16::PrintCounts();
    return result;
}
