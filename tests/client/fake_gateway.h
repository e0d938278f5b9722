// A stand-in for the server's gateway, in a thread of the test: it listens on a socket in a
// temporary folder, speaks the frames and answers every client frame as a well-behaved server
// would, unless the test's handler answers it otherwise. Everything it received is recorded.
//
// Header-only: the test folder builds its *_test.cpp files alone.
#pragma once

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gateway/frame.h"

namespace morva_test {

class FakeGateway {
  public:
    static constexpr uint16_t SERVER_WINDOW = 0x0105;

    // What the handler gets: the frame and a way to answer. It gives true when it answered
    // (or chose silence); false leaves the frame to the default answer.
    using Handler = std::function<bool(const gateway::Frame& in, FakeGateway& gw)>;

    explicit FakeGateway(const std::string& socket_path) : path_(socket_path) {}
    ~FakeGateway() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        unlink(path_.c_str());
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    void set_handler(Handler handler) { handler_ = std::move(handler); }
    // Hello options a version 2 hello is granted (none unless set).
    void set_granted(uint16_t options) { granted_ = options; }
    // Refuses a hello of a later version with `code`, as a gateway of version 1 only: 3 as such
    // gateways are documented to, 1 as those before version 2 do (the words past the version
    // read as bytes behind the last field).
    void set_version_1_only(gateway::ErrorCode code = gateway::ErrorCode::kVersion) {
        set_highest_version(1, code);
    }
    // Speaks versions up to `highest` (by default the latest), refusing later ones with `code`.
    void set_highest_version(uint16_t highest, gateway::ErrorCode code = gateway::ErrorCode::kVersion) {
        highest_ = highest;
        version_refusal_ = code;
    }
    // Replies to requests, by item; an item not here is refused.
    void set_reply(const std::string& item, const std::string& text) { replies_[item] = text; }

    // Serves connections one after another until destroyed. Set the handler and replies first.
    void Start() {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        unlink(path_.c_str());
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0)
            return;
        thread_ = std::thread([this] { Serve(); });
    }

    // For handlers, from the serving thread.
    void Send(const gateway::Frame& frame) {
        std::string bytes;
        if (gateway::EncodeFrame(frame, &bytes)) SendBytes(bytes);
    }
    void SendBytes(const std::string& bytes) {
        if (peer_ >= 0) {
            ssize_t ignored = send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            (void)ignored;
        }
    }
    void Hangup() {
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
    }

    // Frames received so far (all connections).
    std::vector<gateway::Frame> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Waits (bounded) until a client has closed its connection.
    bool WaitForHangup(int timeout_ms = 5000) {
        for (int waited = 0; waited < timeout_ms && !hung_up_; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return hung_up_;
    }

    // The answers a real gateway gives.
    static gateway::Frame Ack(const gateway::Frame& to, uint16_t status) {
        gateway::Frame f;
        f.type = gateway::FrameType::kServerAck;
        f.server = to.server;
        f.client = to.client;
        f.status = status;
        if (to.type == gateway::FrameType::kExecute) {
            f.subject = gateway::AckSubject::kExecute;
            f.tag = to.tag;
        } else if (to.type == gateway::FrameType::kClientTerminate) {
            f.subject = gateway::AckSubject::kNone;
        } else {
            f.subject = gateway::AckSubject::kItem;
            f.item = to.item;
        }
        return f;
    }
    static gateway::Frame Data(const gateway::Frame& request, const std::string& text) {
        gateway::Frame f;
        f.type = gateway::FrameType::kData;
        f.server = request.server;
        f.client = request.client;
        f.flags = 0x0009;
        f.format = request.format;
        f.item = request.item;
        f.text = text;
        return f;
    }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer_ < 0) continue;
            std::string in;
            while (!stop_ && peer_ >= 0) {
                pollfd q{peer_, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0) continue;
                char buffer[4096];
                const ssize_t n = recv(peer_, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    Hangup();
                    hung_up_ = true;
                    break;
                }
                in.append(buffer, static_cast<size_t>(n));
                for (;;) {
                    gateway::Frame f;
                    size_t used = 0;
                    std::string why;
                    if (gateway::DecodeFrame(in.data(), in.size(), &f, &used, &why) !=
                        gateway::DecodeStatus::kFrame)
                        break;
                    in.erase(0, used);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        received_.push_back(f);
                    }
                    if (!handler_ || !handler_(f, *this)) Answer(f);
                    if (peer_ < 0) break;
                }
            }
        }
    }

    void Answer(const gateway::Frame& in) {
        using gateway::FrameType;
        gateway::Frame out;
        out.server = SERVER_WINDOW;
        out.client = in.client;
        switch (in.type) {
            case FrameType::kHello:
                if (in.version < gateway::PROTOCOL_VERSION || in.version > highest_) {
                    out.type = FrameType::kError;
                    out.code = static_cast<uint16_t>(in.version <= gateway::PROTOCOL_VERSION_LATEST
                                                         ? version_refusal_
                                                         : gateway::ErrorCode::kVersion);
                    out.text = "unsupported protocol version";
                    Send(out);
                    Hangup();
                    return;
                }
                out.type = FrameType::kWelcome;
                out.version = in.version;
                out.options = in.options & granted_;
                out.reply_limit = std::min<uint16_t>(std::max<uint16_t>(in.reply_limit, 255), 65265);
                Send(out);
                return;
            case FrameType::kInitiate:
                out.type = FrameType::kInitiateAck;
                out.application = in.application;
                out.topic = in.topic;
                Send(out);
                out.type = FrameType::kInitiateDone;
                out.count = 1;
                Send(out);
                return;
            case FrameType::kExecute:
            case FrameType::kPoke:
                Send(Ack(in, 0x0001));
                return;
            case FrameType::kRequest: {
                auto found = replies_.find(in.item);
                Send(found != replies_.end() ? Data(in, found->second) : Ack(in, 0x0000));
                return;
            }
            case FrameType::kClientTerminate:
                out.type = FrameType::kServerTerminate;
                out.server = in.server;
                Send(out);
                return;
            default:
                return;  // acknowledgements of data and the rest need no answer
        }
    }

    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_up_{false};
    std::mutex mutex_;
    std::vector<gateway::Frame> received_;
    std::map<std::string, std::string> replies_;
    uint16_t granted_ = 0;
    uint16_t highest_ = gateway::PROTOCOL_VERSION_LATEST;
    gateway::ErrorCode version_refusal_ = gateway::ErrorCode::kVersion;
    Handler handler_;
};

}  // namespace morva_test
