// Real processes for the reliability tests: the server on a socket and drive map of the test's
// own, killed or waited for within a bound, its memory read from /proc; and the file tool run to
// completion with its output. Every wait here is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace reliability {

inline std::string bin(const std::string& name) {
    return std::string(MORVA_BIN_DIR) + "/" + name;
}

// The environment of this process with some variables set anew.
inline std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : set)
            if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

// Starts a program with stdout and stderr to `log`; -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits at most timeout_ms for the process; its wait status, or -1 when it is still running.
inline int wait_for(pid_t pid, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct ToolRun {
    int exit_code = -1;  // -1: killed, or ran past its bound
    std::string output;  // stdout and stderr together
};

// Runs a program to its end (at most timeout_ms) and gives its exit code and output.
inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& scratch,
                        int timeout_ms = 20000) {
    const std::string log = scratch + "/tool.log";
    ::unlink(log.c_str());
    ToolRun r;
    pid_t pid = spawn(args, environment_with({}), log);
    if (pid < 0) return r;
    int status = wait_for(pid, timeout_ms);
    if (status < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    }
    r.output = morva_test::read_file(log);
    return r;
}

// The server, on the socket and drives of one test.
class Server {
  public:
    Server(const std::string& socket, const std::string& drives, const std::string& log,
           std::vector<std::pair<std::string, std::string>> extra_env = {})
        : socket_(socket), log_(log) {
        extra_env.push_back({"MORVA_SOCKET", socket});
        extra_env.push_back({"MORVA_DRIVES", drives});
        env_ = environment_with(extra_env);
    }
    ~Server() { Kill(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts it and waits (at most timeout_ms) until a client can connect.
    bool Start(int timeout_ms = 5000) {
        pid_ = spawn({bin("morvadbf")}, env_, log_);
        if (pid_ < 0) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            morva_client::Connection probe;
            if (probe.Connect(socket_, 500)) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    pid_t pid() const { return pid_; }

    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Waits for the server to end by itself; its wait status, or -1 (then it is killed).
    int Wait(int timeout_ms) {
        if (pid_ <= 0) return -1;
        int status = wait_for(pid_, timeout_ms);
        if (status < 0) {
            Kill();
        }
        pid_ = -1;
        return status;
    }

    // Resident memory in KiB (VmRSS), or -1.
    long RssKb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 6, "VmRSS:") == 0)
                return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }

    std::string log() const { return morva_test::read_file(log_); }

  private:
    std::string socket_;
    std::string log_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

// What a server prints with MORVA_COUNTS=1: at its start, on SIGUSR1 and at its end.
struct Counts {
    int atoms = -1, blocks = -1, windows = -1, timers = -1;
    bool operator==(const Counts&) const = default;
    std::string text() const {
        return "atoms " + std::to_string(atoms) + " blocks " + std::to_string(blocks) +
               " windows " + std::to_string(windows) + " timers " + std::to_string(timers);
    }
};

// Every "morva counts:" line of the server's log, in order.
inline std::vector<Counts> counts_in(const std::string& log) {
    std::vector<Counts> v;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        Counts c;
        if (std::sscanf(line.c_str(), "morva counts: atoms %d blocks %d windows %d timers %d",
                        &c.atoms, &c.blocks, &c.windows, &c.timers) == 4)
            v.push_back(c);
    }
    return v;
}

}  // namespace reliability
