// The listener of `morvadbf --per-client`: an engine of its own for each client application.
//
// It keeps the socket, the instance lock beside it, the count of engines and the settings. It
// accepts a connection, checks the peer (SO_PEERCRED) and the bound (MORVA_MAX_CLIENTS), and
// forks: the child closes what is the listener's (the socket, the lock, its signal descriptor)
// and runs the whole program for that one connection (Gateway::ServeOne), knowing nothing of
// the others. It forks before anything of the program exists, so each engine starts with a
// fresh Windows stand-in and opens every file itself: no open file, and so no byte-range lock
// (they belong to the open file description), is shared between two engines. Engines meet only
// in the files, through their locks and journals, as several servers on one folder do.
//
// The listener reaps its engines, passes SIGTERM and SIGINT on to every one and waits until
// all have ended (each closes its files on the way out). Without keep_running it ends when its
// last client has gone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/gateway/frame.h"
#include "platform/gateway/socket_path.h"

namespace gateway {

constexpr int DEFAULT_MAX_CLIENTS = 64;
constexpr int MAX_CLIENTS_LIMIT = 4096;

// MORVA_MAX_CLIENTS, the most engines that run at once: a whole number from 1 to
// MAX_CLIENTS_LIMIT, DEFAULT_MAX_CLIENTS when unset. False with one line naming the setting.
bool load_max_clients(int* max_clients, std::string* error);

// The error frame of a refusal, then the connection closed.
void RefuseConnection(int fd, ErrorCode code, const std::string& text);
// The text of a full house: every place is taken.
std::string FullHouseText(int clients);
inline constexpr char PEER_REFUSED_TEXT[] = "refused: the server runs as another user";

// The whole program for one client application on `connection_fd` (the `client`th connection
// accepted, counted from 1); its result is the engine's exit code.
using EngineEntry = std::function<int(int connection_fd, int client)>;

struct ListenerOptions {
    int max_clients = DEFAULT_MAX_CLIENTS;
    bool keep_running = false;  // else the listener ends when its last client has gone
    bool trace = false;         // a line on stderr for each engine started and ended
};

class Listener {
  public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on `path` (its folder prepared, the instance lock held). False with a one-line
    // reason.
    bool Start(const std::string& path, const ListenerOptions& options, std::string* error);

    // Serves until the end and gives the listener's exit code: 0, or 1 when an engine ended
    // with a failure (it said why). Each child closes `lock` with the listener's descriptors,
    // runs `engine` and exits with its result; it never returns from here.
    int Run(InstanceLock* lock, const EngineEntry& engine);

  private:
    struct Engine {
        int pid;
        int client;
    };
    void Accept(InstanceLock* lock, const EngineEntry& engine);
    void Reap();
    void Stop(int signal_number);
    void Trace(const std::string& what) const;

    ListeningSocket socket_;
    ListenerOptions options_;
    int signals_ = -1;  // signalfd of SIGCHLD, SIGINT and SIGTERM
    std::vector<Engine> engines_;
    int clients_ = 0;  // connections given an engine so far
    bool stopping_ = false;
    bool failed_ = false;  // an engine ended with a failure
    long long started_ms_ = 0;
};

}  // namespace gateway
