// The listener: accept, check, fork; reap; pass the end on.
#include "platform/gateway/listener.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gateway {

namespace {

// Read from the monotonic clock, so differences between two readings stay true when the wall clock
// is set. Nanoseconds are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
long long MonotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The signals the listener takes through its descriptor. Its engines start with them blocked
// as well: each unblocks them once it can end through its own path (win16::RunProgram).
sigset_t ListenerSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void Say(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    std::fflush(stderr);
}

std::string EngineName(int client, int pid) {
    return "client " + std::to_string(client) + " (pid " + std::to_string(pid) + ")";
}

}  // namespace

// Starts from the default, so an unset variable succeeds with DEFAULT_MAX_CLIENTS. A variable that
// is set but empty is an error, not the default.
bool load_max_clients(int* max_clients, std::string* error) {
    *max_clients = DEFAULT_MAX_CLIENTS;
    const char* text = std::getenv("MORVA_MAX_CLIENTS");
    if (text == nullptr) return true;
    long value = 0;
    bool whole = text[0] != '\0';
    // Stops at the first character that is not a digit, which rules out signs and spaces, and as
    // soon as the value passes the limit, so a long run of digits cannot overflow. "40960" goes 4,
    // 40, 409, 4096, 40960 and stops there; "007" gives 7.
    for (const char* p = text; *p != '\0' && whole; ++p) {
        whole = *p >= '0' && *p <= '9';
        value = value * 10 + (*p - '0');
        if (value > MAX_CLIENTS_LIMIT) whole = false;
    }
    if (!whole || value < 1) {
        *error = std::string("MORVA_MAX_CLIENTS=") + text + ": expected a whole number of clients, 1 to " +
                 std::to_string(MAX_CLIENTS_LIMIT);
        return false;
    }
    *max_clients = static_cast<int>(value);
    return true;
}

// Takes over the descriptor: it is closed on every path, also when the frame cannot be encoded or
// sent, so callers must not use fd afterwards.
void RefuseConnection(int fd, ErrorCode code, const std::string& text) {
    Frame f;
    f.type = FrameType::kError;
    f.code = static_cast<uint16_t>(code);
    f.text = text.substr(0, 1024);
    std::string bytes;
    // One small frame on a fresh connection: the socket takes it whole, or the client has gone.
    if (EncodeFrame(f, &bytes)) {
        // Must neither block nor raise SIGPIPE, since one client that does not read or has already
        // left would hold up or end the listener for all the others.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
    }
    close(fd);
}

std::string FullHouseText(int clients) {
    return "refused: " + std::to_string(clients) + " clients are connected";
}

bool Listener::Start(const std::string& path, const ListenerOptions& options,
                     std::string* error) {
    options_ = options;
    started_ms_ = MonotonicMs();
    // Blocked before the signalfd exists and before the first fork: a signal that is not blocked
    // gets its default action instead of waiting in the descriptor, and the end of an early engine
    // could go unnoticed.
    const sigset_t set = ListenerSignals();
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *error = std::string("cannot block signals: ") + std::strerror(errno);
        return false;
    }
    // Non-blocking because Run reads until nothing is left; a blocking descriptor would hang the
    // loop on its last read.
    signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_ < 0) {
        *error = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }
    if (!socket_.Open(path, error)) {
        close(signals_);
        signals_ = -1;
        return false;
    }
    return true;
}

void Listener::Trace(const std::string& what) const {
    if (!options_.trace) return;
    std::fprintf(stderr, "%lld ms listener: %s\n", MonotonicMs() - started_ms_, what.c_str());
    std::fflush(stderr);
}

// Takes every waiting connection until accept4 has none to give. The loop tests the descriptor
// because Stop may have closed the socket in the same round of Run, after poll had already
// reported a newcomer.
void Listener::Accept(InstanceLock* lock, const EngineEntry& engine) {
    while (socket_.fd() >= 0) {
        const int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!peer_is_own_user(fd)) {
            RefuseConnection(fd, ErrorCode::kPeerRefused, PEER_REFUSED_TEXT);
            continue;
        }
        // An engine keeps its place until Reap has removed it, so one that has ended but is not
        // yet reaped still counts here.
        if (static_cast<int>(engines_.size()) >= options_.max_clients) {
            RefuseConnection(fd, ErrorCode::kTooManyConnections,
                             FullHouseText(options_.max_clients));
            Say("refused a client: " + std::to_string(options_.max_clients) +
                " clients have an engine each (MORVA_MAX_CLIENTS)");
            continue;
        }
        // Stored in clients_ only after the fork has succeeded, so refused connections use up no
        // number: if the fork for client 3 fails, the next connection is client 3 again.
        const int client = clients_ + 1;
        std::fflush(nullptr);  // nothing buffered is written twice
        const pid_t pid = fork();
        if (pid < 0) {
            // Copied first, because the send and close in RefuseConnection may change errno.
            const std::string why = std::strerror(errno);
            RefuseConnection(fd, ErrorCode::kTooManyConnections,
                             "refused: no engine could be started (" + why + ")");
            Say("cannot start an engine for a client: fork: " + why);
            continue;
        }
        if (pid == 0) {
            // The engine: nothing of the listener's stays open in it.
            socket_.Forget();
            // The numbers of these descriptors exist in both processes, but closing them here ends
            // only the child's copies. The listener goes on with its own.
            close(signals_);
            // Closing the copy does not unlock: the flock belongs to the open file that both
            // processes share, and it lasts while the listener has it open. An engine that kept
            // its copy would hold the lock beyond the listener's end.
            lock->release();
            sigset_t child;
            sigemptyset(&child);
            sigaddset(&child, SIGCHLD);
            sigprocmask(SIG_UNBLOCK, &child, nullptr);
            // Exits here so that the child never goes back into the accept loop with the
            // listener's list of engines.
            std::exit(engine(fd, client));
        }
        // The engine has its own copy. If the listener kept this one open, the client would see no
        // end of the connection when its engine ends.
        close(fd);
        clients_ = client;
        engines_.push_back(Engine{pid, client});
        Trace(EngineName(client, pid) + " connected: its engine runs");
    }
}

void Listener::Reap() {
    for (;;) {
        int status = 0;
        // Several ended children may be announced by a single SIGCHLD, so this asks until waitpid
        // has no more: 0 means the remaining ones still run, -1 that there are none.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        int client = 0;
        for (auto e = engines_.begin(); e != engines_.end(); ++e) {
            if (e->pid != pid) continue;
            client = e->client;
            engines_.erase(e);
            break;
        }
        const std::string name = EngineName(client, pid);
        // A death by signal is reported but leaves failed_ alone; a nonzero exit code sets it, and
        // Run then returns 1.
        if (WIFSIGNALED(status)) {
            // Its unfinished write, if any, is rolled back by the next writer or opener.
            const int number = WTERMSIG(status);
            Say("the engine of " + name + " was killed by signal " + std::to_string(number) +
                " (" + strsignal(number) + ")");
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            failed_ = true;
            Say("the engine of " + name + " ended with code " +
                std::to_string(WEXITSTATUS(status)));
        } else {
            Trace(name + " has gone: its engine ended");
        }
    }
}

// May run more than once. The first call closes the socket and sets stopping_; each call sends
// SIGTERM to the engines still listed, also when the listener itself got SIGINT. A listed engine
// has not been reaped, so its process id cannot have passed to another process.
void Listener::Stop(int signal_number) {
    if (!stopping_) {
        stopping_ = true;
        socket_.Close();  // newcomers find no server
        Trace(std::string("ending on ") + strsignal(signal_number) + ": " +
              std::to_string(engines_.size()) + " engine(s) to end");
    }
    for (const Engine& e : engines_) kill(e.pid, SIGTERM);
}

int Listener::Run(InstanceLock* lock, const EngineEntry& engine) {
    for (;;) {
        // Reaping comes before the tests for the end, which rely on engines_ holding no engine
        // that is known to have ended.
        Reap();
        if (stopping_ && engines_.empty()) break;
        // Requires clients_ above 0, so a fresh listener waits for its first client instead of
        // ending at once.
        if (!stopping_ && !options_.keep_running && clients_ > 0 && engines_.empty()) {
            // The last client has gone; one that came meanwhile is still served.
            Accept(lock, engine);
            if (engines_.empty()) break;
        }
        // Once the socket is closed its descriptor is -1, an entry poll skips, so a stopping
        // listener waits on signals alone.
        pollfd fds[2] = {{signals_, POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            // Nothing can be served any more: the engines are ended, and waited for.
            Say(std::string("poll: ") + std::strerror(errno));
            Stop(SIGTERM);
            for (const Engine& e : engines_) waitpid(e.pid, nullptr, 0);
            engines_.clear();
            break;
        }
        signalfd_siginfo info{};
        // SIGCHLD needs no action here: it has woken poll, and Reap runs at the top of the next
        // round.
        while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM)
                Stop(static_cast<int>(info.ssi_signo));
        }
        if (fds[1].revents & POLLIN) Accept(lock, engine);
    }
    socket_.Close();
    close(signals_);
    signals_ = -1;
    return failed_ ? 1 : 0;
}

}  // namespace gateway
