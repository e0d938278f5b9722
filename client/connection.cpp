// The socket side of the client library.
#include "client/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos_settings.h"
#include "platform/gateway/spin.h"

namespace morva_client {

namespace {

// CLOCK_MONOTONIC does not jump when the system clock is set, so a deadline counted from it
// neither expires early nor stretches. 12 s and 345,678,901 ns give 12345; only the difference
// between two results means anything.
int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// The environment is read on the first call and the result kept for the life of the process, so
// changing MORVA_SPIN_US later has no effect. C++ makes the initialisation of a local static
// thread-safe.
int SpinMicroseconds() {
    static const int us = [] {
        return dos::spin_microseconds(dos::read_spin_setting(getenv("MORVA_SPIN_US")));
    }();
    return us;
}

// Only a positive poll result counts as readable. After any other, Receive falls back to a
// sleeping poll on the same descriptor, which finds out what the matter is.
bool SpinUntilReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return gateway::SpinPoll(&p, 1, SpinMicroseconds(), timeout_ms) > 0;
}

Connection::~Connection() {
    Close();
}

// Closes the descriptor, so a failed connect leaves none open, and gives false for callers to
// return directly. Messages that use errno are built as arguments, before close() can change it.
bool Connection::Fail(ConnectFailure failure, const std::string& error) {
    Close();
    failure_ = failure;
    error_ = error;
    return false;
}

// Starts afresh whatever came before: an open connection is closed, its buffered bytes are dropped
// and the last failure is forgotten.
bool Connection::ConnectRaw(const std::string& path) {
    Close();
    failure_ = ConnectFailure::kNone;
    error_.clear();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) return Fail(ConnectFailure::kBadPath, "the socket path is empty");
    // One byte of sun_path stays for the terminating zero, which the zeroed address supplies. On
    // Linux, with 108 bytes there, a path of 107 is taken and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path)
        return Fail(ConnectFailure::kBadPath,
                    "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                        std::to_string(sizeof address.sun_path - 1) + "): " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail(ConnectFailure::kNoServer, std::string("socket: ") + strerror(errno));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, because building the message may change errno.
        const int reason = errno;
        switch (reason) {
            case ENOENT:
                return Fail(ConnectFailure::kNoServer,
                            "no server at " + path + " (no such socket)");
            case ECONNREFUSED:
                return Fail(ConnectFailure::kNoServer,
                            "no server at " + path + " (nothing listens there)");
            case ENOTDIR:
                return Fail(ConnectFailure::kBadPath,
                            "bad socket path " + path + " (a part of it is not a folder)");
            case EACCES:
                return Fail(ConnectFailure::kNoServer,
                            "cannot reach " + path + " (permission denied)");
            default:
                return Fail(ConnectFailure::kNoServer,
                            "cannot connect to " + path + ": " + strerror(reason));
        }
    }
    // For a connected Unix stream socket Linux reports the credentials the server had when it
    // called listen.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return Fail(ConnectFailure::kNoServer,
                    "cannot tell who serves " + path + ": " + strerror(errno));
    if (peer.uid != getuid() && peer.uid != 0)
        return Fail(ConnectFailure::kForeignServer,
                    "the server at " + path + " runs as uid " + std::to_string(peer.uid) +
                        ", neither this user (uid " + std::to_string(getuid()) + ") nor root");
    return true;
}

bool Connection::Connect(const std::string& path, int timeout_ms, uint16_t options,
                         uint16_t reply_limit) {
    // Reset first, so a failed connect does not keep what an earlier connection was granted.
    granted_ = 0;
    granted_reply_limit_ = gateway::SPECIFIED_REPLY_LIMIT;
    if (!ConnectRaw(path)) return false;
    uint16_t version = reply_limit != 0 ? gateway::PROTOCOL_VERSION_REPLY_LIMIT
                       : options != 0   ? gateway::PROTOCOL_VERSION_OPTIONS
                                        : gateway::PROTOCOL_VERSION;
    gateway::Frame answer;
    for (;;) {
        // Each greeting gets the full timeout_ms, so stepping down twice can take up to three such
        // waits.
        if (!Greet(path, version, options, reply_limit, timeout_ms, &answer)) return false;
        // A gateway of an older version: greet it again as one, with what that version has.
        // Those before version 2 read the words past the version as bytes behind the hello's
        // last field.
        const bool older = answer.type == gateway::FrameType::kError &&
                           (answer.code == static_cast<uint16_t>(gateway::ErrorCode::kVersion) ||
                            answer.code == static_cast<uint16_t>(gateway::ErrorCode::kMalformed));
        // Each pass goes to a lower version, so the loop ends. With options and a reply limit it
        // tries 3, 2, 1; with a limit alone 3, 1; with options alone 2, 1.
        if (!older || version == gateway::PROTOCOL_VERSION) break;
        version = version == gateway::PROTOCOL_VERSION_REPLY_LIMIT && options != 0
                      ? gateway::PROTOCOL_VERSION_OPTIONS
                      : gateway::PROTOCOL_VERSION;
        Close();
        if (!ConnectRaw(path)) return false;
    }
    if (answer.type == gateway::FrameType::kError)
        return Fail(ConnectFailure::kRefused, "the server at " + path + " refused: " + answer.text);
    // A welcome has to repeat the version of the last hello, which Greet kept in sent_version_.
    if (answer.type != gateway::FrameType::kWelcome || answer.version != sent_version_)
        return Fail(ConnectFailure::kProtocol,
                    "the server at " + path + " does not speak the DDE socket protocol");
    // The mask drops any option the gateway names that was not asked for, so callers never see one
    // they did not request.
    granted_ = answer.version >= gateway::PROTOCOL_VERSION_OPTIONS ? answer.options & options : 0;
    if (answer.version >= gateway::PROTOCOL_VERSION_REPLY_LIMIT)
        granted_reply_limit_ = answer.reply_limit;
    return true;
}

// True means only that some whole frame arrived. Connect judges its type, because an error frame
// may call for another greeting in an older version.
bool Connection::Greet(const std::string& path, uint16_t version, uint16_t options,
                       uint16_t reply_limit, int timeout_ms, gateway::Frame* answer) {
    gateway::Frame hello;
    hello.type = gateway::FrameType::kHello;
    hello.version = version;
    hello.options = options;
    hello.reply_limit = reply_limit;
    sent_version_ = version;
    if (!Send(hello))
        return Fail(ConnectFailure::kProtocol, "the server at " + path + " went away at once");
    switch (Receive(answer, timeout_ms)) {
        case ReceiveStatus::kFrame:
            return true;
        case ReceiveStatus::kTimeout:
            return Fail(ConnectFailure::kProtocol, "no greeting from the server at " + path);
        case ReceiveStatus::kClosed:
            return Fail(ConnectFailure::kProtocol,
                        "the server at " + path + " closed the connection at once");
        case ReceiveStatus::kMalformed:
            return Fail(ConnectFailure::kProtocol,
                        "the server at " + path + " does not speak the DDE socket protocol");
    }
    return false;
}

// send may take part of the bytes: if it takes 4 of 10, the next call starts at offset 4 with 6
// left. MSG_NOSIGNAL turns a vanished server into a false result instead of a SIGPIPE that would
// end the process.
bool Connection::SendBytes(const std::string& bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Connection::Send(const gateway::Frame& frame) {
    std::string bytes;
    if (!gateway::EncodeFrame(frame, &bytes)) return false;
    return SendBytes(bytes);
}

// Decodes from in_ before touching the socket, since one recv can bring several frames. The
// deadline is fixed once, so bytes that trickle in do not extend the wait.
ReceiveStatus Connection::Receive(gateway::Frame* frame, int timeout_ms) {
    const int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
    for (;;) {
        size_t consumed = 0;
        std::string why;
        switch (gateway::DecodeFrame(in_.data(), in_.size(), frame, &consumed, &why)) {
            case gateway::DecodeStatus::kFrame:
                // Only this frame's bytes go; whatever follows stays for the next call.
                in_.erase(0, consumed);
                return ReceiveStatus::kFrame;
            case gateway::DecodeStatus::kNeedMore:
                break;
            default:
                // The bytes stay in in_ until Close, as the start of the next frame cannot be
                // found after a malformed one.
                error_ = why;
                return ReceiveStatus::kMalformed;
        }
        if (ended_ || fd_ < 0) return ReceiveStatus::kClosed;
        int wait = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) return ReceiveStatus::kTimeout;
            // Fits an int, because what is left never exceeds timeout_ms.
            wait = static_cast<int>(left);
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = SpinUntilReadable(fd_, wait) ? 1 : poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR) return ReceiveStatus::kClosed;
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended_ = true;
            continue;  // a whole frame may still be buffered
        }
        in_.append(buffer, static_cast<size_t>(n));
    }
}

// The descriptor stays open, so Receive goes on working.
void Connection::ShutdownWrite() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// May be called repeatedly. failure_ and error_ are kept, so the reason can still be read
// afterwards.
void Connection::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
    ended_ = false;
}

}  // namespace morva_client
