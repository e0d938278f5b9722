// DDE request round trips through the gateway: a real morvadbf process on a socket of its own,
// driven by the client library, one connection or five at once, against a bare Unix-socket echo
// that moves frames of the same sizes (request in, data out, acknowledgement in).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/dataset.h"
#include "bench/ops.h"
#include "client/client.h"
#include "platform/gateway/frame.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string& BinDir() {
    static std::string dir;
    return dir;
}

constexpr const char* kItem = "GET_RECORD";

// The text of the last reply the gateway gave, so that the echo moves frames of its size.
std::string& ReplyText() {
    static std::string text;
    return text;
}
constexpr int kConnections = 5;

// A child process we started, ended by its pid when the job is done.
struct Child {
    pid_t pid = -1;
    ~Child() { Stop(); }
    void Stop() {
        if (pid <= 0) return;
        int status = 0;
        // The server ends by itself when its last conversation ends; give it a moment.
        for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(5000);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

// `per_client`: morvadbf --per-client, an engine of its own for each connection.
bool StartServer(const std::string& dir, const std::string& socket, bool per_client, Child* child,
                 std::string* error, const char* sync = nullptr) {
    const std::string program = BinDir() + "/morvadbf";
    if (access(program.c_str(), X_OK) != 0) {
        *error = "no " + program + " (build the morvadbf target)";
        return false;
    }
    const std::string log = dir + "/morvadbf.log";
    child->pid = fork();
    if (child->pid < 0) {
        *error = "fork failed";
        return false;
    }
    if (child->pid == 0) {
        setenv("MORVA_SOCKET", socket.c_str(), 1);
        setenv("MORVA_DRIVES", ("C=" + dir).c_str(), 1);
        if (sync) setenv("MORVA_SYNC", sync, 1);
        unsetenv("MORVA_TRACE");
        FILE* out = std::freopen(log.c_str(), "w", stderr);
        (void)out;
        if (per_client)
            execl(program.c_str(), program.c_str(), "--per-client", static_cast<char*>(nullptr));
        else
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return true;
}

// One client: a connection and a conversation standing on a record of the data file.
struct Talker {
    morva_client::Client client;
    morva_client::Conversation talk;
};

bool Join(const std::string& socket, int n, Talker* t, std::string* error) {
    // The server needs a moment to make its socket.
    for (int i = 0; i < 500 && !t->client.Connect(socket, 1000, gateway::HELLO_AUTO_ACK); ++i)
        usleep(10000);
    if (!t->client.connection().connected()) {
        *error = "cannot connect: " + t->client.error();
        return false;
    }
    t->talk = t->client.Initiate("MORVADBF.EXE", "BENCH" + std::to_string(n));
    if (!t->talk.open()) {
        *error = "no conversation";
        return false;
    }
    const morva_client::Reply r = t->client.Execute(
        t->talk, "[OpenFile(SALES)][SetRecordPos(" + std::to_string(n + 1) + ")]");
    if (!r.accepted()) {
        *error = "OpenFile refused";
        return false;
    }
    return true;
}

int64_t Requests(Talker* t, int32_t count, std::string* error) {
    for (int32_t k = 0; k < count; ++k) {
        const morva_client::Reply r = t->client.Request(t->talk, kItem);
        if (!r.accepted() || r.text.empty()) {
            *error = "request " + std::to_string(k) + " failed: " + r.text;
            return k;
        }
        if (k == 0 && ReplyText().empty()) ReplyText() = r.text;
    }
    return count;
}

Outcome Gateway(const Job& job, int connections, bool per_client = false) {
    Outcome out;
    const std::string socket = job.dir + "/gw/dde.sock";
    std::filesystem::create_directories(job.dir + "/gw");
    std::filesystem::permissions(job.dir + "/gw", std::filesystem::perms::owner_all);
    Child server;
    if (!StartServer(job.dir, socket, per_client, &server, &out.error)) return out;
    std::vector<Talker> talkers(static_cast<size_t>(connections));
    for (int c = 0; c < connections; ++c) {
        if (!Join(socket, c, &talkers[c], &out.error)) return out;
    }
    std::vector<std::string> errors(static_cast<size_t>(connections));
    std::vector<int64_t> done(static_cast<size_t>(connections));
    const int32_t each = job.count / connections;
    const Clock::time_point start = Clock::now();
    if (connections == 1) {
        done[0] = Requests(&talkers[0], each, &errors[0]);
    } else {
        std::vector<std::thread> threads;
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&, c] { done[c] = Requests(&talkers[c], each, &errors[c]); });
        }
        for (std::thread& t : threads) t.join();
    }
    out.seconds = Since(start);
    for (int c = 0; c < connections; ++c) {
        out.ops += done[c];
        if (out.error.empty() && !errors[c].empty()) out.error = errors[c];
    }
    for (Talker& t : talkers) t.client.Terminate(t.talk);
    return out;
}

// The frames of one request round trip, as the client library sends them and as the gateway
// answers, for a record of the generated data.
struct Frames {
    std::string request, data, ack;
};

Frames RoundTripFrames() {
    Frames f;
    gateway::Frame request;
    request.type = gateway::FrameType::kRequest;
    request.client = 1;
    request.server = 0x0105;
    request.format = 1;
    request.item = kItem;
    gateway::EncodeFrame(request, &f.request);
    gateway::Frame data;
    data.type = gateway::FrameType::kData;
    data.server = 0x0105;
    data.client = 1;
    data.flags = 0x0009;
    data.format = 1;
    data.item = kItem;
    // GET_RECORD's text as the gateway gave it, or one of the same shape before it has run.
    data.text = ReplyText().empty() ? "00000000000000000001,1,18000101" : ReplyText();
    gateway::EncodeFrame(data, &f.data);
    gateway::Frame ack;
    ack.type = gateway::FrameType::kClientAck;
    ack.client = 1;
    ack.server = 0x0105;
    ack.status = 1;
    ack.item = kItem;
    gateway::EncodeFrame(ack, &f.ack);
    return f;
}

// The echo: one process, one thread, poll over its connections as the server's loop does, with
// the same socket calls (send and recv, as the gateway and the client library use);
// a request frame in gets the data frame out, the acknowledgement frame is read and dropped.
[[noreturn]] void EchoServer(int listener, const Frames& frames) {
    std::vector<pollfd> fds = {{listener, POLLIN, 0}};
    std::vector<std::string> in(1);
    char buffer[65536];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                in.emplace_back();
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
                in.erase(in.begin() + static_cast<ptrdiff_t>(i));
                if (fds.size() == 1) _exit(0);  // the last connection has gone
                --i;
                continue;
            }
            std::string& s = in[i];
            s.append(buffer, static_cast<size_t>(n));
            for (;;) {
                if (s.size() < 5) break;
                uint32_t length;
                std::memcpy(&length, s.data(), 4);
                if (s.size() < 4 + length) break;
                if (static_cast<uint8_t>(s[4]) ==
                    static_cast<uint8_t>(gateway::FrameType::kRequest)) {
                    if (send(fds[i].fd, frames.data.data(), frames.data.size(), MSG_NOSIGNAL) < 0) {
                        _exit(1);
                    }
                }
                s.erase(0, 4 + length);
            }
        }
    }
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// With `spin`, waits as the client library does (a spin, then asleep in recv); else asleep
// in recv at once, as a bare socket client does.
bool ReadAll(int fd, char* buffer, size_t size, bool spin) {
    size_t done = 0;
    while (done < size) {
        if (spin) morva_client::SpinUntilReadable(fd, -1);
        const ssize_t n = recv(fd, buffer + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int64_t EchoRequests(int fd, const Frames& frames, int32_t count, bool spin) {
    char buffer[65536];
    for (int32_t k = 0; k < count; ++k) {
        if (!WriteAll(fd, frames.request) || !ReadAll(fd, buffer, frames.data.size(), spin) ||
            !WriteAll(fd, frames.ack)) {
            return k;
        }
    }
    return count;
}

Outcome Echo(const Job& job, int connections, bool spin = false) {
    Outcome out;
    const Frames frames = RoundTripFrames();
    const std::string path = job.dir + "/echo.sock";
    std::filesystem::remove(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        out.error = "socket path too long: " + path;
        return out;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        out.error = "cannot listen on " + path;
        if (listener >= 0) close(listener);
        return out;
    }
    Child echo;
    echo.pid = fork();
    if (echo.pid == 0) EchoServer(listener, frames);
    close(listener);
    std::vector<int> fds;
    for (int c = 0; c < connections; ++c) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            out.error = "cannot connect to the echo";
            if (fd >= 0) close(fd);
            break;
        }
        fds.push_back(fd);
    }
    const int32_t each = job.count / connections;
    std::vector<int64_t> done(fds.size());
    const Clock::time_point start = Clock::now();
    if (out.error.empty() && connections == 1) {
        done[0] = EchoRequests(fds[0], frames, each, spin);
    } else if (out.error.empty()) {
        std::vector<std::thread> threads;
        for (size_t c = 0; c < fds.size(); ++c) {
            threads.emplace_back([&, c] { done[c] = EchoRequests(fds[c], frames, each, spin); });
        }
        for (std::thread& t : threads) t.join();
    }
    out.seconds = Since(start);
    for (int64_t d : done) out.ops += d;
    if (out.error.empty() && out.ops != static_cast<int64_t>(each) * connections) {
        out.error = "the echo broke off";
    }
    for (int fd : fds) close(fd);
    return out;
}

// A server on `dir` and one client standing in the data file, with `commands` executed first.
bool Serve(const std::string& dir, const char* sync, const std::string& commands, Child* server,
           Talker* t, std::string* error) {
    const std::string socket = dir + "/gw/dde.sock";
    std::filesystem::create_directories(dir + "/gw");
    std::filesystem::permissions(dir + "/gw", std::filesystem::perms::owner_all);
    if (!StartServer(dir, socket, false, server, error, sync) || !Join(socket, 0, t, error)) return false;
    if (!commands.empty() && !t->client.Execute(t->talk, commands).accepted()) {
        *error = commands + " refused";
        return false;
    }
    return true;
}

}  // namespace

Outcome GatewaySeek(const Job& job) {
    Outcome out;
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 42);
    std::vector<std::string> seeks, codes;
    for (int32_t r : records) {
        codes.push_back(CodeOf(r));
        seeks.push_back("[Seek(" + codes.back() + ")]");
    }
    Child server;
    Talker t;
    if (!Serve(job.dir, nullptr, "[OpenIndex(CODE)]", &server, &t, &out.error)) return out;
    const Clock::time_point start = Clock::now();
    for (size_t k = 0; k < seeks.size(); ++k) {
        morva_client::Reply sought;
        const morva_client::Reply record =
            t.client.ExecuteThenRequest(t.talk, seeks[k], kItem, &sought);
        if (!sought.accepted() || !record.accepted() || record.text.compare(0, kCodeWidth, codes[k]) != 0) {
            out.error = "the seek of " + codes[k] + " gave " + record.text;
            break;
        }
        ++out.ops;
    }
    out.seconds = Since(start);
    t.client.Terminate(t.talk);
    return out;
}

Outcome GatewayAppend(const Job& job) {
    Outcome out;
    const std::string work = job.dir + "/work";
    std::filesystem::create_directories(work);
    for (const char* f : {kDbf, kCodeNdx, kAmountNdx}) {
        if (!CopyFile(job.dir + "/" + f, work + "/" + f)) {
            out.error = "cannot copy the files";
            return out;
        }
    }
    // The record's fields, then the append, in one execute: one round trip each.
    std::vector<std::string> appends;
    for (int32_t k = 1; k <= job.count; ++k) {
        const int64_t r = job.records + k;
        appends.push_back("[SetFieldPosByNumber(1)][ReplaceFieldData(" + CodeOf(r) +
                          ")][SetFieldPosByNumber(2)][ReplaceFieldData(" + std::to_string(AmountOf(r)) +
                          ")][SetFieldPosByNumber(3)][ReplaceFieldData(" + DateOf(r) + ")][WriteNewRecord]");
    }
    Child server;
    Talker t;
    if (!Serve(work, "off", "[OpenIndex(CODE)][OpenIndex(AMOUNT)]", &server, &t, &out.error)) return out;
    const Clock::time_point start = Clock::now();
    for (const std::string& append : appends) {
        const morva_client::Reply r = t.client.Execute(t.talk, append);
        if (!r.accepted()) {
            out.error = "an append was refused: " + append;
            break;
        }
        ++out.ops;
    }
    out.seconds = Since(start);
    t.client.Terminate(t.talk);
    return out;
}

void SetBinDir(const std::string& dir) {
    BinDir() = dir;
}

Outcome GatewayOne(const Job& job) {
    return Gateway(job, 1);
}
Outcome GatewayFive(const Job& job) {
    return Gateway(job, kConnections);
}
Outcome GatewayOnePerClient(const Job& job) {
    return Gateway(job, 1, true);
}
Outcome GatewayFivePerClient(const Job& job) {
    return Gateway(job, kConnections, true);
}
Outcome EchoOne(const Job& job) {
    return Echo(job, 1);
}
Outcome EchoOneSpinning(const Job& job) {
    return Echo(job, 1, true);
}
Outcome EchoFive(const Job& job) {
    return Echo(job, kConnections);
}

}  // namespace bench
