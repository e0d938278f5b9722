// The gateway: sockets in, DDE messages out, and back.
//
// Each connection is a client application: a task of the stand-in and one window (class
// MORVA_GATEWAY_CLIENT) per client window number. The gateway keeps, per connection:
//   talks     the conversations its windows hold (from the initiate acknowledgements), so that a
//             leaving client can terminate them;
//   pending   the transactions posted and not yet answered, with what the gateway made for them
//             (execute blocks, poke blocks, item atoms), released when their answer comes;
//   data      the atom of the last data each server window posted, which the client's
//             acknowledgement hands back to the server;
//   held      frames for a conversation whose transaction is still going on, decoded and not
//             yet acted on (nothing is made for them until they are posted).
//   auto acks for a client that never refuses data (hello option HELLO_AUTO_ACK), the data
//             the gateway acknowledges itself once its frame is on the client's socket.
#include "platform/gateway/gateway.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/dos/dos_settings.h"
#include "platform/gateway/frame.h"
#include "platform/gateway/listener.h"
#include "platform/gateway/socket_path.h"
#include "platform/gateway/spin.h"
#include "platform/gateway/trace.h"
#include "platform/win16/win16.h"

namespace gateway {

namespace {

constexpr char CLIENT_CLASS[] = "MORVA_GATEWAY_CLIENT";
constexpr HINSTANCE GATEWAY_INSTANCE = 0x0F30;
// The data block layout of pokes and advises: flags word, format word, value.
constexpr DWORD BLOCK_TEXT_OFFSET = 4;
constexpr WORD STATUS_POSITIVE = 0x0001;
constexpr WORD FLAG_RELEASE = 0x0004;
// Output a client does not read stops the reading of its input.
constexpr size_t OUTPUT_LIMIT = 1 << 20;
constexpr int STOP_FLUSH_MS = 2000;
constexpr int RETRY_WAIT_MS = 10;
// Input read aside for a connection while the program waits for a lock; the rest stays in the
// socket until the program serves it again.
constexpr size_t ASIDE_LIMIT = 1 << 20;

enum class TalkState { kOpen, kTerminatePosted, kDone };

struct Talk {
    HWND proxy = 0;
    HWND server = 0;
    TalkState state = TalkState::kOpen;
};

struct Pending {
    UINT message = 0;
    HWND proxy = 0;
    HWND server = 0;
    ATOM atom = 0;
    HGLOBAL block = 0;
    WORD flags = 0;
    uint32_t tag = 0;
};

struct DataAtom {
    HWND proxy = 0;
    HWND server = 0;
    ATOM atom = 0;
};

struct Held {
    HWND proxy = 0;
    Frame frame;
    size_t size = 0;  // its bytes on the wire
};

// Data to acknowledge positively once the client's socket has taken `until` bytes.
struct AutoAck {
    HWND proxy = 0;
    HWND server = 0;
    ATOM atom = 0;
    uint64_t until = 0;
};

struct Connection {
    int fd = -1;
    HTASK task = 0;
    std::string in;
    std::string out;
    bool greeted = false;
    bool paused = false;      // a post found the server's queue full; the frame waits in `in`
    bool read_ended = false;  // the client closed its side
    bool read_aside = false;  // `in` got frames while the program could not handle them
    bool write_failed = false;
    bool defer_output = false;  // held frames were just posted: `out` waits for their answers
    bool leaving = false;  // the client application is exiting
    uint64_t leaving_since = 0;
    bool terminating = false;  // its leaving terminates have been posted
    uint64_t opened_at = 0;
    std::vector<std::pair<uint16_t, HWND>> windows;  // client number, proxy window
    std::vector<Talk> talks;
    std::vector<Pending> pending;
    std::vector<DataAtom> data;
    std::deque<Held> held;
    size_t held_bytes = 0;
    bool auto_ack = false;
    // The reply limit granted in the hello, set on every window of the connection; 0 when the
    // client did not raise it.
    uint16_t reply_limit = 0;
    uint64_t queued = 0;  // bytes ever put into `out`
    uint64_t sent = 0;    // bytes ever written from it
    std::vector<AutoAck> auto_acks;
};

enum class Handled { kDone, kRetry, kClose };

}  // namespace

struct GatewayState {
    bool running = false;
    ListeningSocket listener;  // not listening when it serves one connection a listener accepted
    bool one_connection = false;
    bool one_connection_gone = false;
    std::vector<std::unique_ptr<Connection>> connections;
    int next_number = 1;
    bool in_hook = false;
    // An initiate broadcast is running: WM_DDE_ACK sent to a client window now answers it.
    int initiating = 0;
    HWND initiate_proxy = 0;
    uint16_t initiate_acks = 0;
    bool trace = false;
    int release_faults = 0;
    int hello_wait_ms = HELLO_WAIT_MS;
    int spin_us = 0;  // an engine of one client spins before it sleeps (MORVA_SPIN_US)
};

namespace {

GatewayState* active = nullptr;  // the one running gateway, for the window procedure

// The gateway's releases: one that fails means its records and the server's disagree about who
// holds a block or an atom. Tests count them.
void FreeBlock(HGLOBAL block) {
    if (GlobalFree(block) != 0 && active != nullptr) ++active->release_faults;
}
void DeleteAtom(ATOM atom) {
    if (GlobalDeleteAtom(atom) != 0 && active != nullptr) ++active->release_faults;
}

// Real time for the gateway's own waits: a leaving client and the last flush are bounded in
// seconds of the machine, whatever clock the program's timers use.
uint64_t MonotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// ---- output -----------------------------------------------------------------------------------

void Flush(Connection& c) {
    while (!c.out.empty() && !c.write_failed) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            c.sent += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.write_failed = true;
        c.out.clear();
        c.auto_acks.clear();  // that data never reached the client; its leaving ends the waits
    }
}

// The positive acknowledgements of data whose frames the socket has taken, in order. One the
// server's full queue refuses waits for the next round. The data's atom goes back with it.
void PostDueAcks(Connection& c) {
    while (!c.auto_acks.empty() && c.auto_acks.front().until <= c.sent) {
        const AutoAck a = c.auto_acks.front();
        auto d = std::find_if(c.data.begin(), c.data.end(), [&](const DataAtom& x) {
            return x.proxy == a.proxy && x.server == a.server && x.atom == a.atom;
        });
        if (d != c.data.end() && IsWindow(a.server)) {
            BOOL posted;
            {
                win16::TaskScope scope(c.task);
                posted =
                    PostMessage(a.server, WM_DDE_ACK, a.proxy, MAKELPARAM(STATUS_POSITIVE, a.atom));
            }
            if (!posted) return;
            c.data.erase(d);
        }
        c.auto_acks.erase(c.auto_acks.begin());
    }
}

// Sent when the server next waits (the I/O hook flushes first), so that the answers to a
// client's pipelined transactions leave in one send, and the client wakes once for them.
void Emit(Connection& c, const Frame& frame) {
    if (c.leaving || c.write_failed) return;
    const size_t before = c.out.size();
    if (!EncodeFrame(frame, &c.out)) return;
    c.queued += c.out.size() - before;
    if (c.out.size() >= OUTPUT_LIMIT) Flush(c);
}

std::string AtomName(ATOM atom) {
    char name[256];
    const UINT n = atom != 0 ? GlobalGetAtomName(atom, name, sizeof name) : 0;
    return std::string(name, n);
}

// ---- windows and records ----------------------------------------------------------------------

Connection* ConnectionOf(HWND window) {
    if (active == nullptr) return nullptr;
    auto* c = static_cast<Connection*>(win16::GetWindowData(window));
    for (const auto& owned : active->connections)
        if (owned.get() == c) return c;
    return nullptr;
}

bool IsClientWindow(HWND window) {
    char name[64];
    return IsWindow(window) && GetClassName(window, name, sizeof name) > 0 &&
           std::strcmp(name, CLIENT_CLASS) == 0;
}

uint16_t NumberOf(const Connection& c, HWND proxy) {
    for (const auto& [number, window] : c.windows)
        if (window == proxy) return number;
    return 0;
}

Talk* FindTalk(Connection& c, HWND proxy, HWND server) {
    for (Talk& t : c.talks)
        if (t.proxy == proxy && t.server == server) return &t;
    return nullptr;
}

void ForgetTalk(Connection& c, HWND proxy, HWND server) {
    std::erase_if(c.talks, [&](const Talk& t) { return t.proxy == proxy && t.server == server; });
}

void ForgetData(Connection& c, HWND proxy, HWND server) {
    std::erase_if(c.data,
                  [&](const DataAtom& d) { return d.proxy == proxy && d.server == server; });
}

// Releases what the gateway made for a transaction that will have no answer.
void Release(const Pending& p) {
    if (p.block != 0) FreeBlock(p.block);
    if (p.atom != 0) DeleteAtom(p.atom);
}

void SendNotDelivered(Connection& c, HWND proxy, HWND server, UINT message, uint32_t tag) {
    Frame f;
    f.type = FrameType::kNotDelivered;
    f.client = NumberOf(c, proxy);
    f.server = server;
    f.message = message;
    f.tag = tag;
    Emit(c, f);
}

// A server window has gone: the messages still queued for it went with it, so the transactions
// posted to it are never answered. Their blocks and atoms are the client's again.
void ServerWindowGone(Connection& c, HWND proxy, HWND server) {
    ForgetTalk(c, proxy, server);
    ForgetData(c, proxy, server);
    std::vector<Pending> dead;
    std::erase_if(c.pending, [&](const Pending& p) {
        if (p.proxy != proxy || p.server != server) return false;
        dead.push_back(p);
        return true;
    });
    for (const Pending& p : dead) {
        Release(p);
        SendNotDelivered(c, proxy, server, p.message, p.tag);
    }
}

// Forgets the answered transaction, and releases the advises and unadvises posted to its window
// before it: the server has handled them, in order, without keeping anything of them.
void ReleaseHandledAdvises(Connection& c, std::vector<Pending>::iterator answered) {
    const HWND proxy = answered->proxy, server = answered->server;
    const auto end = c.pending.erase(answered);
    std::vector<Pending> handled;
    const auto kept = std::remove_if(c.pending.begin(), end, [&](const Pending& p) {
        const bool advise = p.proxy == proxy && p.server == server &&
                            (p.message == WM_DDE_ADVISE || p.message == WM_DDE_UNADVISE);
        if (advise) handled.push_back(p);
        return advise;
    });
    c.pending.erase(kept, end);
    for (const Pending& p : handled) Release(p);
}

// ---- the client windows' procedure ------------------------------------------------------------

void OnInitiateAck(Connection& c, HWND proxy, HWND server, LPARAM lParam) {
    if (FindTalk(c, proxy, server) == nullptr) c.talks.push_back(Talk{proxy, server});
    if (proxy == active->initiate_proxy) ++active->initiate_acks;
    Frame f;
    f.type = FrameType::kInitiateAck;
    f.server = server;
    f.client = NumberOf(c, proxy);
    f.application = AtomName(LOWORD(static_cast<DWORD>(lParam)));
    f.topic = AtomName(HIWORD(static_cast<DWORD>(lParam)));
    Emit(c, f);
}

void OnAck(Connection& c, HWND proxy, HWND server, LPARAM lParam) {
    const WORD status = LOWORD(static_cast<DWORD>(lParam));
    const WORD high = HIWORD(static_cast<DWORD>(lParam));
    Frame f;
    f.type = FrameType::kServerAck;
    f.server = server;
    f.client = NumberOf(c, proxy);
    f.status = status;
    const bool positive = (status & STATUS_POSITIVE) != 0;

    auto mine = [&](const Pending& p) { return p.proxy == proxy && p.server == server; };
    auto execute = std::find_if(c.pending.begin(), c.pending.end(), [&](const Pending& p) {
        return mine(p) && p.message == WM_DDE_EXECUTE && p.block == high;
    });
    // Advises and unadvises are never answered: an atom of the same name is a request's or a
    // poke's.
    // An item of no name has no atom: the server refuses it with 0 where the atom would be. The
    // oldest such request or poke is the one answered (it came before any terminate), and the
    // conversation goes on.
    auto item = std::find_if(c.pending.begin(), c.pending.end(), [&](const Pending& p) {
        return mine(p) && (p.message == WM_DDE_REQUEST || p.message == WM_DDE_POKE) &&
               p.atom == high && (high != 0 || !positive);
    });
    if (high != 0 && execute != c.pending.end()) {
        // The execute block is the client's: freed once acknowledged, whatever the verdict.
        f.subject = AckSubject::kExecute;
        f.tag = execute->tag;
        FreeBlock(execute->block);
        ReleaseHandledAdvises(c, execute);
    } else if (item != c.pending.end()) {
        f.subject = AckSubject::kItem;
        f.item = high != 0 ? AtomName(high) : std::string();
        // The atom came back with the acknowledgement (a refused request, a poke).
        if (item->atom != 0) DeleteAtom(item->atom);
        // A poke block asking to be released is the server's once accepted.
        if (item->block != 0 && !(positive && (item->flags & FLAG_RELEASE))) FreeBlock(item->block);
        ReleaseHandledAdvises(c, item);
    } else if (high == 0) {
        f.subject = AckSubject::kNone;
        if (Talk* t = FindTalk(c, proxy, server);
            t != nullptr && t->state == TalkState::kTerminatePosted)
            t->state = TalkState::kDone;  // a leaving client's terminate, refused
    } else if (std::string name = AtomName(high); !name.empty()) {
        f.subject = AckSubject::kItem;
        f.item = name;
    } else {
        f.subject = AckSubject::kOther;
        f.high = high;
    }
    f.window_gone = !IsWindow(server);
    Emit(c, f);
    if (f.window_gone) ServerWindowGone(c, proxy, server);
}

void OnData(Connection& c, HWND proxy, HWND server, LPARAM lParam) {
    const HGLOBAL block = LOWORD(static_cast<DWORD>(lParam));
    const ATOM atom = HIWORD(static_cast<DWORD>(lParam));
    Frame f;
    f.type = FrameType::kData;
    f.server = server;
    f.client = NumberOf(c, proxy);
    f.item = AtomName(atom);
    // The reply block is the server's: read, never freed.
    const DWORD size = GlobalSize(block);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    if (bytes != nullptr) {
        if (size >= BLOCK_TEXT_OFFSET) {
            f.flags = static_cast<WORD>(bytes[0] | (bytes[1] << 8));
            f.format = static_cast<WORD>(bytes[2] | (bytes[3] << 8));
            size_t n = 0;
            while (BLOCK_TEXT_OFFSET + n < size && bytes[BLOCK_TEXT_OFFSET + n] != 0) ++n;
            f.text.assign(reinterpret_cast<const char*>(bytes) + BLOCK_TEXT_OFFSET, n);
        }
        GlobalUnlock(block);
    }
    // The request is answered; its atom is held by the server until the data is acknowledged.
    auto request = std::find_if(c.pending.begin(), c.pending.end(), [&](const Pending& p) {
        return p.proxy == proxy && p.server == server && p.message == WM_DDE_REQUEST &&
               p.atom == atom;
    });
    if (request != c.pending.end()) ReleaseHandledAdvises(c, request);
    ForgetData(c, proxy, server);
    c.data.push_back(DataAtom{proxy, server, atom});
    // A leaving client answers nothing: its terminate ends the server's wait.
    Emit(c, f);
    if (c.auto_ack && !c.leaving && !c.write_failed) {
        c.auto_acks.push_back(AutoAck{proxy, server, atom, c.queued});
        PostDueAcks(c);
    }
}

void OnTerminate(Connection& c, HWND proxy, HWND server) {
    Frame f;
    f.type = FrameType::kServerTerminate;
    f.server = server;
    f.client = NumberOf(c, proxy);
    Emit(c, f);
    ForgetTalk(c, proxy, server);
    ForgetData(c, proxy, server);
    // The server destroys its window behind its terminate.
    if (!IsWindow(server)) ServerWindowGone(c, proxy, server);
}

LRESULT ClientWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Connection* c = ConnectionOf(window);
    if (c == nullptr || message < WM_DDE_FIRST || message > WM_DDE_LAST)
        return DefWindowProc(window, message, wParam, lParam);
    const HWND server = static_cast<HWND>(wParam);
    switch (message) {
        case WM_DDE_INITIATE:
            return 0;  // a client window serves nothing
        case WM_DDE_ACK:
            if (active->initiating > 0)
                OnInitiateAck(*c, window, server, lParam);
            else
                OnAck(*c, window, server, lParam);
            return 0;
        case WM_DDE_DATA:
            OnData(*c, window, server, lParam);
            return 0;
        case WM_DDE_TERMINATE:
            OnTerminate(*c, window, server);
            return 0;
        default: {
            Frame f;
            f.type = FrameType::kMessage;
            f.server = server;
            f.client = NumberOf(*c, window);
            f.message = message;
            f.low = LOWORD(static_cast<DWORD>(lParam));
            f.high = HIWORD(static_cast<DWORD>(lParam));
            Emit(*c, f);
            return 0;
        }
    }
}

// ---- frames from a client ---------------------------------------------------------------------

void SendError(Connection& c, ErrorCode code, const std::string& text) {
    Frame f;
    f.type = FrameType::kError;
    f.code = static_cast<uint16_t>(code);
    f.text = text.substr(0, 1024);
    Emit(c, f);
}

// The client's window of that number, made at its first use.
HWND ProxyFor(Connection& c, uint16_t number) {
    for (const auto& [n, window] : c.windows)
        if (n == number) return window;
    if (static_cast<int>(c.windows.size()) >= MAX_WINDOWS_PER_CONNECTION) return 0;
    HWND window;
    {
        win16::TaskScope scope(c.task);
        window = CreateWindow(CLIENT_CLASS, "", 0, 0, 0, 0, 0, 0, 0, GATEWAY_INSTANCE, nullptr);
    }
    if (window == 0) return 0;
    win16::SetWindowData(window, &c);
    if (c.reply_limit != 0) SetProp(window, REPLY_LIMIT_PROPERTY, c.reply_limit);
    c.windows.emplace_back(number, window);
    return window;
}

ATOM AddAtom(const std::string& name) {
    return name.empty() ? 0 : GlobalAddAtom(name.c_str());
}

HGLOBAL MakeBlock(const std::string& header, const std::string& text) {
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE,
                                      static_cast<DWORD>(header.size() + text.size() + 1));
    if (block == 0) return 0;
    char* bytes = static_cast<char*>(GlobalLock(block));
    std::memcpy(bytes, header.data(), header.size());
    std::memcpy(bytes + header.size(), text.data(), text.size());
    bytes[header.size() + text.size()] = 0;
    GlobalUnlock(block);
    return block;
}

std::string Words(WORD a, WORD b) {
    const char bytes[4] = {static_cast<char>(a & 0xFF), static_cast<char>(a >> 8),
                           static_cast<char>(b & 0xFF), static_cast<char>(b >> 8)};
    return std::string(bytes, 4);
}

void Initiate(Connection& c, HWND proxy, const Frame& f) {
    const ATOM application = AddAtom(f.application);
    const ATOM topic = AddAtom(f.topic);
    active->initiate_proxy = proxy;
    active->initiate_acks = 0;
    ++active->initiating;
    {
        win16::TaskScope scope(c.task);
        SendMessage(HWND_BROADCAST, WM_DDE_INITIATE, proxy, MAKELPARAM(application, topic));
    }
    --active->initiating;
    // The server answers with these same atoms and adds none.
    if (application != 0) DeleteAtom(application);
    if (topic != 0) DeleteAtom(topic);
    Frame done;
    done.type = FrameType::kInitiateDone;
    done.client = f.client;
    done.count = active->initiate_acks;
    active->initiate_proxy = 0;
    active->initiate_acks = 0;
    Emit(c, done);
}

// Posts one of the client's messages with what the gateway made for it. kRetry when the
// server's queue is full: everything made is released again and the frame waits.
Handled Post(Connection& c, HWND proxy, const Frame& f) {
    const HWND server = f.server;
    UINT message = 0;
    Pending p;
    p.proxy = proxy;
    p.server = server;
    WORD low = 0, high = 0;
    bool reused_data_atom = false;
    switch (f.type) {
        case FrameType::kExecute:
            message = WM_DDE_EXECUTE;
            p.tag = f.tag;
            p.block = MakeBlock("", f.text);
            high = p.block;
            break;
        case FrameType::kRequest:
            message = WM_DDE_REQUEST;
            p.atom = AddAtom(f.item);
            low = f.format;
            high = p.atom;
            break;
        case FrameType::kPoke:
            message = WM_DDE_POKE;
            p.atom = AddAtom(f.item);
            p.block = MakeBlock(Words(f.flags, f.format), f.text);
            p.flags = f.flags;
            low = p.block;
            high = p.atom;
            break;
        case FrameType::kAdvise:
            message = WM_DDE_ADVISE;
            p.atom = AddAtom(f.item);
            p.block = MakeBlock(Words(f.flags, f.format), "");
            low = p.block;
            high = p.atom;
            break;
        case FrameType::kUnadvise:
            message = WM_DDE_UNADVISE;
            p.atom = AddAtom(f.item);
            low = f.format;
            high = p.atom;
            break;
        case FrameType::kClientAck: {
            message = WM_DDE_ACK;
            low = f.status;
            // An acknowledgement of data hands the data's atom back to the server.
            auto d = std::find_if(c.data.begin(), c.data.end(), [&](const DataAtom& a) {
                return a.proxy == proxy && a.server == server;
            });
            if (d != c.data.end() && !f.item.empty() &&
                strcasecmp(AtomName(d->atom).c_str(), f.item.c_str()) == 0) {
                high = d->atom;
                reused_data_atom = true;
            } else {
                // No reply of that item waits for an answer (none came, it was answered
                // already, or the client names another item): the server would keep the atom
                // of such an acknowledgement for nobody, or take it for its reply's.
                SendNotDelivered(c, proxy, server, WM_DDE_ACK, 0);
                return Handled::kDone;
            }
            break;
        }
        case FrameType::kClientTerminate:
            message = WM_DDE_TERMINATE;
            break;
        default:
            return Handled::kDone;
    }
    const bool made =
        (message == WM_DDE_EXECUTE || message == WM_DDE_POKE || message == WM_DDE_ADVISE)
            ? p.block != 0
            : true;
    auto undo = [&] {
        Release(p);
        if (message == WM_DDE_ACK && !reused_data_atom && high != 0) DeleteAtom(high);
    };
    // Only a window of the program takes a client's message: not a gateway window, nor none.
    if (!made || !IsWindow(server) || IsClientWindow(server)) {
        undo();
        SendNotDelivered(c, proxy, server, message, p.tag);
        if (made && !IsWindow(server)) ServerWindowGone(c, proxy, server);
        return Handled::kDone;
    }
    BOOL posted;
    {
        win16::TaskScope scope(c.task);
        posted = PostMessage(server, message, proxy, MAKELPARAM(low, high));
    }
    if (!posted) {
        undo();
        return Handled::kRetry;  // the window is there: its task's queue is full
    }
    // A request makes the server give up the conversation's last reply, atom and all: an
    // acknowledgement coming later answers nothing.
    if (reused_data_atom || message == WM_DDE_REQUEST) ForgetData(c, proxy, server);
    p.message = message;
    if (message == WM_DDE_EXECUTE || message == WM_DDE_REQUEST || message == WM_DDE_POKE ||
        message == WM_DDE_ADVISE || message == WM_DDE_UNADVISE)
        c.pending.push_back(p);
    return Handled::kDone;
}

UINT MessageOf(FrameType type) {
    switch (type) {
        case FrameType::kExecute:
            return WM_DDE_EXECUTE;
        case FrameType::kRequest:
            return WM_DDE_REQUEST;
        case FrameType::kPoke:
            return WM_DDE_POKE;
        case FrameType::kClientAck:
            return WM_DDE_ACK;
        case FrameType::kClientTerminate:
            return WM_DDE_TERMINATE;
        case FrameType::kAdvise:
            return WM_DDE_ADVISE;
        case FrameType::kUnadvise:
            return WM_DDE_UNADVISE;
        default:
            return 0;
    }
}

bool IsTransaction(FrameType type) {
    return type == FrameType::kExecute || type == FrameType::kRequest || type == FrameType::kPoke;
}

// The conversation's transaction is going on: one of its executes, requests or pokes is still
// unanswered, or the server waits for the acknowledgement of its data. A transaction posted now
// would be handled inside that one, one level deeper for every frame.
bool Busy(const Connection& c, HWND proxy, HWND server) {
    if (win16::AwaitingMessageFor(server)) return true;
    return std::any_of(c.pending.begin(), c.pending.end(), [&](const Pending& p) {
        return p.proxy == proxy && p.server == server &&
               (p.message == WM_DDE_EXECUTE || p.message == WM_DDE_REQUEST ||
                p.message == WM_DDE_POKE);
    });
}

bool HasHeld(const Connection& c, HWND proxy, HWND server) {
    return std::any_of(c.held.begin(), c.held.end(), [&](const Held& h) {
        return h.proxy == proxy && h.frame.server == server;
    });
}

// Acknowledgements always go at once: they are what ends the server's wait. Anything behind a
// held frame of its conversation waits behind it, in order.
bool MustHold(const Connection& c, HWND proxy, const Frame& f) {
    if (f.type == FrameType::kClientAck) return false;
    if (HasHeld(c, proxy, f.server)) return true;
    return IsTransaction(f.type) && Busy(c, proxy, f.server);
}

Handled Hold(Connection& c, HWND proxy, const Frame& f, size_t size) {
    if (static_cast<int>(c.held.size()) >= MAX_HELD_FRAMES || c.held_bytes + size > MAX_HELD_BYTES) {
        SendError(c, ErrorCode::kTooManyHeld,
                  "more than " + std::to_string(c.held.size()) +
                      " frames wait for their conversation's transaction to end");
        return Handled::kClose;
    }
    c.held.push_back(Held{proxy, f, size});
    c.held_bytes += size;
    return Handled::kDone;
}

// Posts the held frames whose conversations are free again, each conversation's in order.
bool ReleaseHeld(Connection& c) {
    bool progress = false;
    std::vector<std::pair<HWND, HWND>> blocked;
    for (size_t i = 0; i < c.held.size();) {
        const Held& h = c.held[i];
        const std::pair<HWND, HWND> talk{h.proxy, h.frame.server};
        if (std::find(blocked.begin(), blocked.end(), talk) != blocked.end() ||
            (IsTransaction(h.frame.type) && Busy(c, h.proxy, h.frame.server))) {
            blocked.push_back(talk);
            ++i;
            continue;
        }
        if (FindTalk(c, h.proxy, h.frame.server) == nullptr) {
            // The conversation ended meanwhile; nothing was made for the frame.
            SendNotDelivered(c, h.proxy, h.frame.server, MessageOf(h.frame.type), h.frame.tag);
        } else if (Post(c, h.proxy, h.frame) == Handled::kRetry) {
            blocked.push_back(talk);
            ++i;
            continue;
        }
        c.held_bytes -= h.size;
        c.held.erase(c.held.begin() + static_cast<std::ptrdiff_t>(i));
        progress = true;
    }
    return progress;
}

Handled HandleFrame(Connection& c, const Frame& f, size_t size) {
    if (!c.greeted) {
        if (f.type != FrameType::kHello) {
            SendError(c, ErrorCode::kOrder,
                      std::string("expected hello, got ") + FrameTypeName(f.type));
            return Handled::kClose;
        }
        if (f.version < PROTOCOL_VERSION || f.version > PROTOCOL_VERSION_LATEST) {
            SendError(c, ErrorCode::kVersion,
                      "unsupported protocol version " + std::to_string(f.version) +
                          "; this server speaks " + std::to_string(PROTOCOL_VERSION) + " to " +
                          std::to_string(PROTOCOL_VERSION_LATEST));
            return Handled::kClose;
        }
        Frame welcome;
        welcome.type = FrameType::kWelcome;
        welcome.version = f.version;
        if (f.version >= PROTOCOL_VERSION_OPTIONS) {
            welcome.options = f.options & HELLO_AUTO_ACK;
            c.auto_ack = (welcome.options & HELLO_AUTO_ACK) != 0;
        }
        if (f.version >= PROTOCOL_VERSION_REPLY_LIMIT) {
            // Never below what every client takes, never above what a data frame holds.
            welcome.reply_limit = std::clamp<uint16_t>(f.reply_limit, SPECIFIED_REPLY_LIMIT, MAX_REPLY_LIMIT);
            c.reply_limit = welcome.reply_limit;
        }
        Emit(c, welcome);
        c.greeted = true;
        return Handled::kDone;
    }
    if (f.type == FrameType::kHello) {
        SendError(c, ErrorCode::kOrder, "a second hello");
        return Handled::kClose;
    }
    if (!IsClientFrame(f.type)) {
        SendError(c, ErrorCode::kOrder,
                  std::string("a gateway's frame from a client: ") + FrameTypeName(f.type));
        return Handled::kClose;
    }
    if (f.client == 0) {
        SendError(c, ErrorCode::kMalformed, "client window 0");
        return Handled::kClose;
    }
    const HWND proxy = ProxyFor(c, f.client);
    if (proxy == 0) {
        SendError(c, ErrorCode::kTooManyWindows,
                  "more than " + std::to_string(MAX_WINDOWS_PER_CONNECTION) + " client windows");
        return Handled::kClose;
    }
    if (f.type == FrameType::kInitiate) {
        Initiate(c, proxy, f);
        return Handled::kDone;
    }
    // A live window that is none of this connection's conversations is another client's, or
    // not a conversation at all: nobody may drive it from here. A window that has gone is the
    // end of a conversation, and comes back not delivered.
    if (IsWindow(f.server) && FindTalk(c, proxy, f.server) == nullptr) {
        SendError(c, ErrorCode::kNotOwnWindow,
                  "window " + std::to_string(f.server) +
                      " is not a conversation of this connection's client window " +
                      std::to_string(f.client));
        return Handled::kClose;
    }
    if (MustHold(c, proxy, f)) return Hold(c, proxy, f, size);
    if (f.type == FrameType::kAdvise || f.type == FrameType::kUnadvise) {
        // Never answered, they keep a block or an atom each until a later transaction of their
        // conversation is answered, or the conversation ends.
        const auto advises = std::count_if(c.pending.begin(), c.pending.end(), [](const Pending& p) {
            return p.message == WM_DDE_ADVISE || p.message == WM_DDE_UNADVISE;
        });
        if (advises >= MAX_HELD_FRAMES) {
            SendError(c, ErrorCode::kTooManyHeld,
                      "more than " + std::to_string(advises) + " advises and unadvises unanswered");
            return Handled::kClose;
        }
    }
    return Post(c, proxy, f);
}

// ---- connections ------------------------------------------------------------------------------

void BeginLeaving(Connection& c) {
    if (c.leaving) return;
    c.leaving = true;
    c.leaving_since = MonotonicMs();
    c.in.clear();
    c.paused = false;
    c.held.clear();
    c.held_bytes = 0;
}

// Decodes and handles the frames read so far; stops at a frame that must wait.
bool ProcessInput(Connection& c) {
    bool progress = false;
    while (!c.leaving) {
        Frame f;
        size_t used = 0;
        std::string why;
        const DecodeStatus status = DecodeFrame(c.in.data(), c.in.size(), &f, &used, &why);
        if (status == DecodeStatus::kNeedMore) {
            if (c.read_ended) {
                if (!c.in.empty())
                    SendError(c, ErrorCode::kTruncated,
                              "the connection ended inside a frame (" +
                                  std::to_string(c.in.size()) + " bytes)");
                BeginLeaving(c);
            }
            break;
        }
        if (status != DecodeStatus::kFrame) {
            SendError(
                c,
                status == DecodeStatus::kOversized ? ErrorCode::kOversized : ErrorCode::kMalformed,
                why);
            BeginLeaving(c);
            progress = true;
            break;
        }
        const Handled h = HandleFrame(c, f, used);
        if (h == Handled::kRetry) {
            c.paused = true;
            break;
        }
        c.paused = false;
        progress = true;
        c.in.erase(0, used);
        if (h == Handled::kClose) BeginLeaving(c);
    }
    return progress;
}

void ReadFrom(Connection& c) {
    char buffer[65536];
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        c.read_ended = true;
    } else {
        c.in.append(buffer, static_cast<size_t>(n));
    }
    ProcessInput(c);
}

// A leaving client: terminates its conversations, then waits for the answers before its
// windows go. Gives true when the connection can be dropped. Leaving clients terminate one
// after another (`may_terminate`): the server refuses a terminate while another client's
// window is there, so two clients leaving together would each be refused for the other, and
// the server would stay with nobody left to end it.
bool Leave(Connection& c, bool may_terminate) {
    bool waiting = false;
    for (Talk& t : c.talks) {
        if (t.state == TalkState::kDone) continue;
        if (!IsWindow(t.server)) {
            t.state = TalkState::kDone;
            continue;
        }
        waiting = true;
        if (t.state != TalkState::kOpen || !may_terminate) continue;
        if (!c.terminating) {
            c.terminating = true;
            c.leaving_since = MonotonicMs();  // the wait for the answers starts now
        }
        win16::TaskScope scope(c.task);
        if (PostMessage(t.server, WM_DDE_TERMINATE, t.proxy, 0))
            t.state = TalkState::kTerminatePosted;
    }
    if (waiting && !c.terminating) return false;  // its turn has not come
    const bool late = MonotonicMs() - c.leaving_since > static_cast<uint64_t>(LEAVING_WAIT_MS);
    if (waiting && !late) return false;
    if (!c.out.empty() && !c.write_failed && !late) return false;  // the error frame first
    return true;
}

void Drop(Connection& c) {
    // What was posted to a window that has gone went with it, unhandled. A conversation whose
    // terminate was answered has had every earlier message handled, so what is still pending
    // there (advises, never answered) is the client's. Anything else may still be in the
    // server's queue and is left to it; so is a request's atom, which the server may hold.
    for (const Pending& p : c.pending) {
        if (!IsWindow(p.server)) {
            Release(p);
            continue;
        }
        const Talk* t = FindTalk(c, p.proxy, p.server);
        if (t != nullptr && t->state == TalkState::kDone && p.message != WM_DDE_REQUEST) Release(p);
    }
    c.pending.clear();
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    if (win16::IsTask(c.task)) win16::DestroyTask(c.task);
    c.task = 0;
}

bool ServiceConnections(GatewayState& s) {
    bool progress = false;
    const uint64_t now = MonotonicMs();
    for (auto& owned : s.connections) {
        Connection& c = *owned;
        if (!c.greeted && !c.leaving &&
            now - c.opened_at >= static_cast<uint64_t>(s.hello_wait_ms)) {
            SendError(c, ErrorCode::kNoHello,
                      "no hello within " + std::to_string(s.hello_wait_ms) + " ms");
            BeginLeaving(c);
            progress = true;
        }
        c.defer_output = !c.leaving && !c.held.empty() && ReleaseHeld(c) && c.out.size() < OUTPUT_LIMIT;
        progress = c.defer_output || progress;
        if (!c.leaving && c.read_aside && !c.paused) progress = ProcessInput(c) || progress;
        c.read_aside = false;
        if (!c.leaving && c.paused) progress = ProcessInput(c) || progress;
        if (!c.leaving && c.read_ended && !c.paused) {
            ProcessInput(c);
            if (!c.paused) BeginLeaving(c);
        }
        // Output waits only while a transaction the client sent behind the one just answered
        // has just been posted: its answer then leaves with the other's, in one send.
        if (!c.defer_output) Flush(c);
        if (c.write_failed && !c.leaving) BeginLeaving(c);
        PostDueAcks(c);
    }
    bool terminating = false;  // a leaving client ahead waits for the answers to its terminates
    for (size_t i = 0; i < s.connections.size();) {
        Connection& c = *s.connections[i];
        if (c.leaving && Leave(c, !terminating)) {
            Drop(c);
            s.connections.erase(s.connections.begin() + static_cast<std::ptrdiff_t>(i));
            progress = true;
            if (s.one_connection && !s.one_connection_gone) {
                // The engine of one client application: it has nobody left to serve.
                s.one_connection_gone = true;
                win16::AskProgramToClose();
            }
            continue;
        }
        if (c.leaving && c.terminating) terminating = true;
        ++i;
    }
    return progress;
}

// A connection becomes a client application with a task of its own; false when none can be
// made (the descriptor is closed).
bool AddConnection(GatewayState& s, int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->opened_at = MonotonicMs();
    const std::string name = "dde client " + std::to_string(s.next_number++);
    c->task = win16::CreateTask(name.c_str());
    if (c->task == 0) {
        close(fd);
        return false;
    }
    win16::SetQueueLimit(c->task, CLIENT_QUEUE_SIZE);
    s.connections.push_back(std::move(c));
    return true;
}

void Accept(GatewayState& s) {
    for (;;) {
        const int fd = accept4(s.listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!peer_is_own_user(fd)) {
            RefuseConnection(fd, ErrorCode::kPeerRefused, PEER_REFUSED_TEXT);
            continue;
        }
        if (static_cast<int>(s.connections.size()) >= MAX_CONNECTIONS) {
            RefuseConnection(fd, ErrorCode::kTooManyConnections, FullHouseText(MAX_CONNECTIONS));
            continue;
        }
        AddConnection(s, fd);
    }
}

// The I/O hook: serves the sockets for at most timeout_ms (-1: until something happens).
bool ServeSockets(GatewayState& s, int timeout_ms) {
    if (s.in_hook) return false;  // a window procedure of ours runs inside a round
    s.in_hook = true;
    bool progress = ServiceConnections(s);

    std::vector<pollfd> fds;
    std::vector<Connection*> owners;
    fds.push_back(pollfd{win16::WakeDescriptor(), POLLIN, 0});
    owners.push_back(nullptr);
    fds.push_back(pollfd{s.listener.fd(), POLLIN, 0});
    owners.push_back(nullptr);
    bool retry_soon = false;
    int64_t hello_due = -1;  // ms to the first greeting wait that runs out
    const uint64_t now = MonotonicMs();
    for (auto& owned : s.connections) {
        Connection& c = *owned;
        if (!c.greeted && !c.leaving) {
            const uint64_t end = c.opened_at + static_cast<uint64_t>(s.hello_wait_ms);
            const int64_t left = end > now ? static_cast<int64_t>(end - now) : 0;
            if (hello_due < 0 || left < hello_due) hello_due = left;
        }
        short events = 0;
        if (!c.leaving && !c.paused && !c.read_ended && c.out.size() < OUTPUT_LIMIT)
            events |= POLLIN;
        if (!c.out.empty() && !c.write_failed && !c.defer_output) events |= POLLOUT;
        if (c.paused || c.leaving || (!c.auto_acks.empty() && c.auto_acks.front().until <= c.sent))
            retry_soon = true;
        // A descriptor with nothing asked of it stays out: a closed peer's would wake poll at once.
        fds.push_back(pollfd{events != 0 ? c.fd : -1, events, 0});
        owners.push_back(&c);
    }
    int timeout = progress ? 0 : timeout_ms;
    if (retry_soon && (timeout < 0 || timeout > RETRY_WAIT_MS)) timeout = RETRY_WAIT_MS;
    if (hello_due >= 0 && (timeout < 0 || timeout > hello_due)) timeout = static_cast<int>(hello_due + 1);
    // An engine of one client waits for that client as the client waits for it: a spin first,
    // as the client library's, since waking from poll takes longer than most commands.
    int ready = 0;
    if (s.one_connection && timeout != 0 && s.spin_us > 0) ready = SpinPoll(fds.data(), fds.size(), s.spin_us, timeout);
    if (ready == 0) ready = poll(fds.data(), fds.size(), timeout);
    if (ready > 0) {
        if (fds[1].revents & POLLIN) {
            Accept(s);
            progress = true;
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            Connection& c = *owners[i];
            const short got = fds[i].revents;
            if (got == 0) continue;
            if (got & (POLLOUT | POLLHUP | POLLERR)) {
                Flush(c);
                PostDueAcks(c);
            }
            if ((fds[i].events & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR))) {
                ReadFrom(c);
                progress = true;
            }
        }
    }
    progress = ServiceConnections(s) || progress;
    s.in_hook = false;
    return progress;
}

// While the program waits for a lock: reads what the clients send into their connections'
// input, to be handled once the program serves its clients again. False on a signal.
bool ReadAside(GatewayState& s, int timeout_ms) {
    // Answers held back for a pipelined transaction that now waits for a lock go meanwhile.
    if (!s.in_hook) {
        for (auto& owned : s.connections) Flush(*owned);
    }
    std::vector<pollfd> fds;
    fds.push_back(pollfd{win16::WakeDescriptor(), POLLIN, 0});
    // Inside a round of its own the gateway's records are in the middle of a change.
    for (auto& owned : s.connections) {
        const Connection& c = *owned;
        const bool room = !s.in_hook && !c.leaving && !c.read_ended && c.in.size() < ASIDE_LIMIT;
        fds.push_back(pollfd{room ? c.fd : -1, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) return errno != EINTR;
    if (fds[0].revents & POLLIN) return false;  // the program's loop turns it into WM_CLOSE
    for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Connection& c = *s.connections[i - 1];
        char buffer[65536];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0)
            c.read_ended = true;
        else
            c.in.append(buffer, static_cast<size_t>(n));
        c.read_aside = true;
    }
    return true;
}

}  // namespace

Gateway::Gateway() : state_(std::make_unique<GatewayState>()) {}

Gateway::~Gateway() {
    Stop();
}

int Gateway::connection_count() const {
    return static_cast<int>(state_->connections.size());
}

int Gateway::release_faults() const {
    return state_->release_faults;
}

bool Gateway::ReadAside(int timeout_ms) {
    return gateway::ReadAside(*state_, timeout_ms);
}

void Gateway::set_hello_wait_ms(int ms) {
    state_->hello_wait_ms = ms;
}

namespace {

// The client window class, the I/O hook and the trace: what serving needs besides connections.
bool BeginServing(GatewayState& s, const std::string& trace_source, std::string* error) {
    WNDCLASS description{};
    if (!GetClassInfo(GATEWAY_INSTANCE, CLIENT_CLASS, &description)) {
        description.lpfnWndProc = ClientWindowProc;
        description.hInstance = GATEWAY_INSTANCE;
        description.lpszClassName = CLIENT_CLASS;
        if (RegisterClass(&description) == 0) {
            *error = "cannot register the client window class";
            return false;
        }
    }
    s.running = true;
    active = &s;
    win16::SetIoHook([&s](int timeout_ms) { return ServeSockets(s, timeout_ms); });
    const char* trace = std::getenv("MORVA_TRACE");
    if (trace != nullptr && std::strcmp(trace, "1") == 0) {
        s.trace = true;
        StartTrace(
            stderr, [](HWND window) { return IsWindow(window) && !IsClientWindow(window); },
            trace_source);
    }
    return true;
}

}  // namespace

bool Gateway::Start(const std::string& path, std::string* error) {
    if (active != nullptr) {
        *error = "a gateway runs already";
        return false;
    }
    GatewayState& s = *state_;
    if (!s.listener.Open(path, error)) return false;
    if (!BeginServing(s, "", error)) {
        s.listener.Close();
        return false;
    }
    return true;
}

bool Gateway::ServeOne(int connection_fd, const std::string& trace_source, std::string* error) {
    if (active != nullptr) {
        *error = "a gateway runs already";
        close(connection_fd);
        return false;
    }
    GatewayState& s = *state_;
    if (!BeginServing(s, trace_source, error)) {
        close(connection_fd);
        return false;
    }
    s.one_connection = true;
    s.one_connection_gone = false;
    s.spin_us = dos::spin_microseconds(dos::settings().spin_us);
    if (!AddConnection(s, connection_fd)) {
        *error = "cannot make the client's task";
        Stop();
        return false;
    }
    return true;
}

void Gateway::Stop() {
    GatewayState& s = *state_;
    if (!s.running) return;
    // The program's last posts (the terminate that ended it) are still in the clients' queues.
    for (auto& owned : s.connections) {
        Connection& c = *owned;
        if (!win16::IsTask(c.task)) continue;
        win16::TaskScope scope(c.task);
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE | PM_NOYIELD)) DispatchMessage(&m);
    }
    const uint64_t start = MonotonicMs();
    for (;;) {
        std::vector<pollfd> fds;
        for (auto& owned : s.connections) {
            Flush(*owned);
            if (!owned->out.empty() && !owned->write_failed)
                fds.push_back(pollfd{owned->fd, POLLOUT, 0});
        }
        if (fds.empty() || MonotonicMs() - start > static_cast<uint64_t>(STOP_FLUSH_MS)) break;
        poll(fds.data(), fds.size(), 50);
    }
    for (auto& owned : s.connections) {
        if (owned->fd >= 0) close(owned->fd);
        if (win16::IsTask(owned->task)) win16::DestroyTask(owned->task);
    }
    s.connections.clear();
    if (s.trace) StopTrace();
    win16::SetIoHook(nullptr);
    s.listener.Close();
    s.one_connection = false;
    s.running = false;
    active = nullptr;
}

}  // namespace gateway
