// The gateway: the desktop on which other programs were the server's DDE clients. It listens
// on the server's Unix socket; each connection is one client application with a task of its own
// in the Windows stand-in and a window for every window number the client uses. Frames
// (docs/protocol.md) become DDE messages posted to the server's windows, and what the server
// posts to those windows goes back as frames. The gateway makes and releases atoms and global
// blocks for its clients as a Windows client of this server must.
//
// It runs inside the stand-in's scheduler, through the I/O hook: whenever the program waits for
// a message, the gateway's sockets are served.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace gateway {

// Every window of a client that raised its reply limit in its hello carries this window
// property, holding the limit: the number of characters of reply text the client takes (the
// server's own buffer holds 255). The server answers such a client with replies up to it.
constexpr const char* REPLY_LIMIT_PROPERTY = "MorvaReplyLimit";
// What a data frame of 64 KiB holds, whatever the item's name: the highest limit granted.
constexpr int MAX_REPLY_LIMIT = 65265;

constexpr int MAX_CONNECTIONS = 64;
constexpr int MAX_WINDOWS_PER_CONNECTION = 64;
// How long a leaving client's windows stay for the answers to its terminates.
constexpr int LEAVING_WAIT_MS = 10000;
// Messages the task of a connection can hold; the gateway drains it every round, so the server's
// posts to its clients do not fail for a full queue.
constexpr int CLIENT_QUEUE_SIZE = 4096;
// A connection that has not greeted within this time is closed: it would hold a place.
constexpr int HELLO_WAIT_MS = 5000;
// The server handles one transaction of a conversation at a time: an execute, request or poke
// that comes while the conversation's last one is unanswered, or while the server waits for the
// acknowledgement of its data, is held back (with what follows it for that conversation) until
// then. What one connection may have held; past either bound it gets an error and is closed.
// The same number bounds its advises and unadvises still unanswered.
constexpr int MAX_HELD_FRAMES = 256;
constexpr size_t MAX_HELD_BYTES = 1 << 20;

struct GatewayState;

class Gateway {
  public:
    Gateway();
    ~Gateway();  // Stop()
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens on `path`. Its folder must be prepared and the instance lock held: a socket file
    // found there is then a dead server's and is replaced. Registers the I/O hook, and the DDE
    // trace when MORVA_TRACE is 1. False with a one-line reason. One gateway runs at a time.
    bool Start(const std::string& path, std::string* error);

    // Serves the one connection a listener accepted and handed over (platform/gateway/
    // listener.h), listening on nothing: the program is then the engine of that one client
    // application. When the connection has gone, the program is asked to close, as SIGTERM
    // does. Trace lines begin with `trace_source` ("client 3 (pid 4242)"). False with a one-line
    // reason; the descriptor is closed then.
    bool ServeOne(int connection_fd, const std::string& trace_source, std::string* error);

    // Hands the clients what the server still posted them, writes it out (waiting at most a
    // moment), closes every connection and removes the socket.
    void Stop();

    // For the program's waits that cannot serve the clients (a lock held elsewhere): waits up
    // to timeout_ms for the clients' input and reads it, so that none is held up in the
    // sockets; the frames are handled, in order, when the program next serves its clients.
    // False when a signal asks the program to end (the wait should then give up).
    bool ReadAside(int timeout_ms);

    int connection_count() const;
    // Blocks and atoms the gateway released that were not live: its records disagreed with the
    // server's about who held them.
    int release_faults() const;
    // Tests shorten the hello wait.
    void set_hello_wait_ms(int ms);

  private:
    std::unique_ptr<GatewayState> state_;
};

}  // namespace gateway
