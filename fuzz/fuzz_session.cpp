// A live server in this process, driven through its gateway by clients on real sockets: the
// input is a program of steps for four clients (connect, hello, initiate, execute, request,
// poke, acknowledge with some status or not at all, terminate, advise, unadvise, frames for
// windows that are not theirs, disconnect, and letting the server run). A fifth client holds a
// conversation throughout, so the server must not end. After the steps every client leaves; a
// newcomer must then be served; when it and the holder leave the server must end; and every
// atom and global block must be back to its count before the clients came.
//
// The stand-in's virtual clock runs the server's 3000 ms acknowledgement waits in no time: the
// clients send nothing while the server runs, so a wait nobody answers simply times out.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/d4data.h"
#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_support.h"
#include "platform/gateway/frame.h"
#include "platform/gateway/gateway.h"
#include "platform/win16/win16.h"
#include "server/conversation.h"
#include "server/server.h"
#include "tests/support/dbf_builder.h"

namespace morva_fuzz {

namespace {

using gateway::Frame;
using gateway::FrameType;

constexpr char APP[] = "MORVADBF.EXE";
constexpr int kPeers = 4;
// Messages one run of the server may take to come to rest; more is a livelock.
constexpr int kRestLimit = 200000;

struct Talk {
    uint16_t client = 0;
    uint16_t server = 0;
    std::string last_item;  // of the last data on it, for the acknowledgement
};

// A client: its socket and what it learnt from the gateway's frames.
struct Peer {
    int fd = -1;
    std::string in, out;
    bool closed_by_gateway = false;
    std::vector<Talk> talks;
    std::vector<Frame> frames;  // kept by the harness's own clients only
    bool keep_frames = false;

    bool connected() const { return fd >= 0; }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        in.clear();
        out.clear();
        talks.clear();
        closed_by_gateway = false;
    }
};

std::string Encode(const Frame& f) {
    std::string bytes;
    gateway::EncodeFrame(f, &bytes);
    return bytes;
}

class Session {
  public:
    ~Session() {
        for (Peer& p : peers_) p.Close();
        holder_.Close();
        canary_.Close();
        gateway_.Stop();
    }

    std::string Run(const uint8_t* data, size_t size) {
        std::string fault = Start();
        if (!fault.empty()) return fault;
        size_t at = 0;
        auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        int steps = 0;
        while (at < size && fault.empty()) {
            Step(byte);
            if (++steps % 16 == 0) fault = Rest();
            if (fault.empty() && ended_) fault = "the server ended while a client held a conversation";
        }
        if (fault.empty()) fault = Rest();
        if (fault.empty()) fault = Finish();
        return fault;
    }

  private:
    std::string Start() {
        win16::ResetSystem();
        win16::UseVirtualClock(true);
        fresh_engine();
        if (!RegisterWindowClasses(win16::PROGRAM_INSTANCE)) return "cannot register the classes";
        server_state.instance = win16::PROGRAM_INSTANCE;
        server_state.frame_window = CreateFrameWindow(win16::PROGRAM_INSTANCE);
        if (server_state.frame_window == 0) return "cannot make the frame";
        path_ = scratch_dir() + "/session.sock";
        std::string error;
        if (!gateway_.Start(path_, &error)) return "gateway: " + error;
        // A timer of the harness's own: when it comes round, nothing else was left to run.
        rest_timer_ = SetTimer(0, 0, 60000, nullptr);
        atoms_ = win16::LiveAtoms();
        blocks_ = win16::LiveGlobalBlocks();
        holder_.keep_frames = canary_.keep_frames = true;
        std::string fault = Join(holder_, "HOLDER");
        if (!fault.empty()) return "holder: " + fault;
        return "";
    }

    // Connects, greets and opens a conversation on `topic`, for the harness's own clients.
    std::string Join(Peer& p, const char* topic) {
        if (!Connect(p)) return "cannot connect";
        Frame hello;
        hello.type = FrameType::kHello;
        hello.version = gateway::PROTOCOL_VERSION;
        Frame initiate;
        initiate.type = FrameType::kInitiate;
        initiate.client = 1;
        initiate.application = APP;
        initiate.topic = topic;
        p.out += Encode(hello) + Encode(initiate);
        std::string fault = Rest();
        if (!fault.empty()) return fault;
        if (p.talks.size() != 1) return "no conversation for " + std::string(topic);
        return "";
    }

    bool Connect(Peer& p) {
        p.Close();
        p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path_.data(), path_.size());
        if (p.fd < 0 || ::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            p.Close();
            return false;
        }
        return true;
    }

    // The server window a step addresses: mostly one of the client's own conversations,
    // sometimes another client's, the frame, or a number of the input's.
    uint16_t Window(Peer& p, uint8_t pick, uint8_t low) {
        if (pick < 160 && !p.talks.empty()) return p.talks[pick % p.talks.size()].server;
        if (pick < 200) {
            for (Peer* other : {&holder_, &peers_[pick % kPeers], &peers_[(pick + 1) % kPeers]})
                if (other != &p && !other->talks.empty()) return other->talks[0].server;
        }
        if (pick < 230) return server_state.frame_window;
        return static_cast<uint16_t>(0x0100 + low);
    }

    Talk* TalkOf(Peer& p, uint16_t server) {
        for (Talk& t : p.talks)
            if (t.server == server) return &t;
        return nullptr;
    }

    template <typename Byte>
    void Step(Byte& byte) {
        static const char* const kTopics[] = {"A", "B", "C", "D"};
        static const char* const kCommands[] = {
            "[OpenFile(CUST)]",     "[SetRecordPos(2)]",   "[SkipRecord(1)]",
            "[CloseFile(CUST)]",    "[SetRecordPos(99)]",  "[OpenFile(CUST)][SetRecordPos(3)]",
            "[BlankAllFields]",     "[WriteNewRecord]",    "[SetFieldPosByName(NAME)]",
            "[NoSuchCommand]",      "",                    "[OpenFile(NONE)]"};
        static const char* const kItems[] = {"GET_RECORD", "GET_RECORD_COUNT", "GET_ERROR_TEXT",
                                             "GET_FIELD", "GET_TABLE_CELL", "get_record", ""};
        static const char* const kPokes[] = {"SET_RECORD", "SET_FIELD", "SET_CELL_DATA", "X"};
        static const char* const kValues[] = {"GREEN", "A,1", "", "WHITE,5,T,EXTRA"};
        static const uint16_t kStatus[] = {0x0001, 0x0002, 0x0000, 0x8000};

        const uint8_t op = byte();
        Peer& p = peers_[op % kPeers];
        const int kind = (op / kPeers) % 16;
        if (kind == 15) {  // let the server run until it rests
            Rest();
            return;
        }
        if (kind == 14) {
            p.Close();
            return;
        }
        if (!p.connected() && !Connect(p)) return;
        Frame f;
        const uint8_t a = byte(), b = byte();
        f.client = static_cast<uint16_t>(1 + a % 3);
        switch (kind) {
            case 0:
                f.type = FrameType::kHello;
                f.version = a < 240 ? gateway::PROTOCOL_VERSION : a;
                break;
            case 1:
            case 2:
                f.type = FrameType::kInitiate;
                f.application = b < 230 ? APP : (b < 245 ? "OTHER" : "");
                f.topic = kTopics[b % 4];
                break;
            case 3:
            case 4:
                f.type = FrameType::kExecute;
                f.server = Window(p, b, a);
                f.tag = a;
                f.text = kCommands[byte() % (sizeof kCommands / sizeof *kCommands)];
                break;
            case 5:
            case 6:
                f.type = FrameType::kRequest;
                f.server = Window(p, b, a);
                f.format = 1;
                f.item = kItems[byte() % (sizeof kItems / sizeof *kItems)];
                break;
            case 7:
                f.type = FrameType::kPoke;
                f.server = Window(p, b, a);
                f.format = 1;
                f.flags = (a & 1) ? 0x0004 : 0;
                f.item = kPokes[byte() % 4];
                f.text = kValues[byte() % 4];
                break;
            case 8:
            case 9:
            case 10: {
                f.type = FrameType::kClientAck;
                f.server = Window(p, b, a);
                f.status = kStatus[a % 4];
                const Talk* t = TalkOf(p, f.server);
                f.item = t != nullptr && (a & 4) == 0 ? t->last_item : "GET_RECORD";
                if (t != nullptr) f.client = t->client;
                break;
            }
            case 11:
                f.type = FrameType::kClientTerminate;
                f.server = Window(p, b, a);
                break;
            case 12:
                f.type = FrameType::kAdvise;
                f.server = Window(p, b, a);
                f.format = 1;
                f.item = kItems[a % 3];
                break;
            case 13:
                f.type = FrameType::kUnadvise;
                f.server = Window(p, b, a);
                f.format = 1;
                f.item = kItems[a % 3];
                break;
        }
        if (f.type != FrameType::kInitiate && f.type != FrameType::kHello) {
            // Mostly from the client window the conversation was opened with.
            const Talk* t = TalkOf(p, f.server);
            if (t != nullptr && (a & 8) == 0) f.client = t->client;
        }
        p.out += Encode(f);
    }

    // Writes what the clients have to send, runs the server until nothing is left to run (its
    // own rest timer comes round), and reads what came back. A fault when it never rests.
    std::string Rest() {
        for (int n = 0;; ++n) {
            if (n == kRestLimit) return "the server never came to rest";
            for (Peer* p : AllPeers()) Flush(*p);
            MSG m;
            if (!PeekMessage(&m, 0, 0, 0, PM_REMOVE)) continue;
            if (m.message == WM_QUIT) {
                ended_ = true;
                break;
            }
            if (m.message == WM_TIMER && m.hwnd == 0 && m.wParam == rest_timer_) {
                bool more = false;
                for (Peer* p : AllPeers()) more = more || !p->out.empty();
                if (!more) break;
                continue;
            }
            DispatchMessage(&m);
        }
        for (Peer* p : AllPeers()) {
            std::string fault = Read(*p);
            if (!fault.empty()) return fault;
        }
        return "";
    }

    std::vector<Peer*> AllPeers() {
        std::vector<Peer*> all = {&holder_, &canary_};
        for (Peer& p : peers_) all.push_back(&p);
        return all;
    }

    void Flush(Peer& p) {
        while (p.connected() && !p.out.empty()) {
            const ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) p.out.clear();
                return;
            }
            p.out.erase(0, static_cast<size_t>(n));
        }
    }

    std::string Read(Peer& p) {
        if (!p.connected()) return "";
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                p.in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) p.closed_by_gateway = true;
            break;
        }
        for (;;) {
            Frame f;
            size_t used = 0;
            std::string why;
            const gateway::DecodeStatus s = gateway::DecodeFrame(p.in.data(), p.in.size(), &f,
                                                                 &used, &why);
            if (s == gateway::DecodeStatus::kNeedMore) break;
            if (s != gateway::DecodeStatus::kFrame) return "the gateway sent a bad frame: " + why;
            p.in.erase(0, used);
            if (p.keep_frames) p.frames.push_back(f);
            Learn(p, f);
        }
        return "";
    }

    void Learn(Peer& p, const Frame& f) {
        switch (f.type) {
            case FrameType::kInitiateAck:
                if (TalkOf(p, f.server) == nullptr) p.talks.push_back(Talk{f.client, f.server, ""});
                break;
            case FrameType::kData:
                if (Talk* t = TalkOf(p, f.server)) t->last_item = f.item;
                break;
            case FrameType::kServerAck:
                if (f.window_gone) Forget(p, f.server);
                break;
            case FrameType::kServerTerminate:
            case FrameType::kNotDelivered:
                Forget(p, f.server);
                break;
            default:
                break;
        }
    }

    void Forget(Peer& p, uint16_t server) {
        std::erase_if(p.talks, [&](const Talk& t) { return t.server == server; });
    }

    // Everybody leaves; a newcomer is served; the holder and the newcomer leave and the server
    // ends; nothing is left over.
    std::string Finish() {
        for (Peer& p : peers_) p.Close();
        std::string fault = Rest();
        if (!fault.empty()) return fault;
        if (ended_) return "the server ended while a client held a conversation";
        fault = Join(canary_, "CANARY");
        if (!fault.empty()) return "a newcomer was not served: " + fault;
        const Talk talk = canary_.talks[0];
        Frame execute;
        execute.type = FrameType::kExecute;
        execute.client = talk.client;
        execute.server = talk.server;
        execute.tag = 77;
        execute.text = "[OpenFile(CANARY)]";
        Frame request;
        request.type = FrameType::kRequest;
        request.client = talk.client;
        request.server = talk.server;
        request.format = 1;
        request.item = "GET_RECORD_COUNT";
        canary_.frames.clear();
        canary_.out += Encode(execute) + Encode(request);
        if (!(fault = Rest()).empty()) return fault;
        bool accepted = false, answered = false;
        for (const Frame& f : canary_.frames) {
            if (f.type == FrameType::kServerAck && f.tag == 77 && (f.status & 1)) accepted = true;
            if (f.type == FrameType::kData && f.text == "3") answered = true;
        }
        if (!accepted || !answered) return "a newcomer's execute and request were not answered";
        Frame ack;
        ack.type = FrameType::kClientAck;
        ack.client = talk.client;
        ack.server = talk.server;
        ack.status = 0x0001;
        ack.item = "GET_RECORD_COUNT";
        canary_.out += Encode(ack);
        if (!(fault = Rest()).empty()) return fault;
        canary_.Close();
        holder_.Close();
        if (!(fault = Rest()).empty()) return fault;
        if (!ended_) return "the server did not end when its last clients left";
        d4close_all();
        gateway_.Stop();
        if (win16::LiveAtoms() != atoms_ || win16::LiveGlobalBlocks() != blocks_)
            return "atoms " + std::to_string(win16::LiveAtoms()) + " and blocks " +
                   std::to_string(win16::LiveGlobalBlocks()) + " left, were " +
                   std::to_string(atoms_) + " and " + std::to_string(blocks_);
        if (gateway_.release_faults() != 0) return "the gateway released what was not live";
        return "";
    }

    gateway::Gateway gateway_;
    std::string path_;
    UINT rest_timer_ = 0;
    int atoms_ = 0, blocks_ = 0;
    bool ended_ = false;
    Peer holder_, canary_;
    std::array<Peer, kPeers> peers_;
};

}  // namespace

std::string session(const uint8_t* data, size_t size) {
    // A run may change the clients' file, so each starts from the same; the newcomer has a
    // file of its own, which no step touches.
    morva_test::DbfBuilder cust;
    cust.field("NAME", 'C', 10).row({"SMITH"}).row({"JONES"}).row({"BROWN"});
    write_scratch("CUST.DBF", cust.bytes());
    write_scratch("CANARY.DBF", cust.bytes());
    auto run = std::make_unique<Session>();
    return run->Run(data, size);
}

}  // namespace morva_fuzz
