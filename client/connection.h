// A client's connection to the server's DDE socket: connect and greet, send frames, wait for
// frames with a bounded wait (docs/protocol.md).
#pragma once

#include <cstdint>
#include <string>

#include "platform/gateway/frame.h"

namespace morva_client {

enum class ConnectFailure {
    kNone,
    kBadPath,   // the path cannot name a socket (too long, empty)
    kNoServer,  // nothing there, nothing listening, not reachable
    kRefused,   // the gateway answered with an error frame
    kProtocol,  // the other side does not speak the protocol, or went away during the greeting
    kForeignServer,  // the socket's other end runs as another user, not root: an impostor
};

enum class ReceiveStatus { kFrame, kTimeout, kClosed, kMalformed };

// Waiting for an answer spins first: a process asleep in poll takes tens of microseconds to be
// woken on another processor, longer than the server takes to answer most commands. So a wait
// polls without sleeping for up to MORVA_SPIN_US microseconds (default 50 when the process may
// run on more than one processor, 0 when its affinity holds it to one; at most 10,000; 0 never
// spins), yielding the processor between polls to anything else ready on it (the server, with
// more clients than processors), then sleeps as before. It costs the waiting client that much
// processor time when the answer is slower.
// A value that is no whole number of microseconds up to that limit counts as not given (a
// library does not end its program); the server refuses it at start.
int SpinMicroseconds();
// Polls fd without sleeping for the spin time (no longer than timeout_ms, -1: no limit): true
// as soon as it has bytes to read (or its end), false when the spin time is up first.
bool SpinUntilReadable(int fd, int timeout_ms);

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects and exchanges hello and welcome. On failure the reason is one readable line.
    // With `reply_limit` (the longest reply text wanted, 0: the specified 255) the hello is of
    // version 3, else with `options` (gateway::HELLO_AUTO_ACK) of version 2. A gateway that
    // speaks only an older version refuses it (error 3, or 1 from gateways older than version 2)
    // and is greeted again with the next older version, granting what that one has.
    bool Connect(const std::string& path, int timeout_ms = 5000, uint16_t options = 0,
                 uint16_t reply_limit = 0);
    // The hello options the gateway granted, and the reply limit (255 unless raised).
    uint16_t granted_options() const { return granted_; }
    uint16_t granted_reply_limit() const { return granted_reply_limit_; }
    // Connects without the greeting (tests that send their own bytes). Either way the server
    // must run as this user or as root (SO_PEERCRED): anybody else listening there could be
    // an impostor that took the socket's place, and is told nothing.
    bool ConnectRaw(const std::string& path);
    ConnectFailure failure() const { return failure_; }
    const std::string& error() const { return error_; }

    bool Send(const gateway::Frame& frame);
    bool SendBytes(const std::string& bytes);
    // Waits at most timeout_ms (-1: without limit) for the next whole frame.
    ReceiveStatus Receive(gateway::Frame* frame, int timeout_ms);

    // Ends the sending side only: the server sees the end, and what it still sends can be read.
    void ShutdownWrite();
    void Close();
    bool connected() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

  private:
    bool Fail(ConnectFailure failure, const std::string& error);
    bool Greet(const std::string& path, uint16_t version, uint16_t options, uint16_t reply_limit,
               int timeout_ms, gateway::Frame* answer);

    int fd_ = -1;
    std::string in_;  // bytes received, not yet a whole frame
    bool ended_ = false;
    uint16_t sent_version_ = 0;
    uint16_t granted_ = 0;
    uint16_t granted_reply_limit_ = gateway::SPECIFIED_REPLY_LIMIT;
    ConnectFailure failure_ = ConnectFailure::kNone;
    std::string error_;
};

}  // namespace morva_client
