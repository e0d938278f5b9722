// Real processes for the end-to-end tests: the built programs started with their own
// environment, their output in files, optionally a pipe for their input, and bounded waits.
//
// Header-only: the test folder builds its *_test.cpp files alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

inline std::string Program(const std::string& name) {
    return std::string(MORVA_BIN_DIR) + "/" + name;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits (bounded) until `done` holds; gives whether it did.
template <typename Predicate>
bool WaitFor(Predicate done, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Process {
  public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept { *this = std::move(other); }
    Process& operator=(Process&& other) noexcept {
        std::swap(pid_, other.pid_);
        std::swap(input_, other.input_);
        std::swap(out_, other.out_);
        std::swap(err_, other.err_);
        std::swap(status_, other.status_);
        return *this;
    }
    ~Process() {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts `argv` with `env` (NAME=VALUE) added to the test's environment; stdout and stderr
    // go to the two files; stdin is a pipe when asked for, else /dev/null.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& out, const std::string& err, bool pipe_input = false) {
        out_ = out;
        err_ = err;
        int pipe_fds[2] = {-1, -1};
        if (pipe_input && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            const int in = pipe_input ? pipe_fds[0] : open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pipe_input) {
            close(pipe_fds[0]);
            input_ = pipe_fds[1];
        }
        return true;
    }

    bool Write(const std::string& text) {
        return input_ >= 0 &&
               write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }

    // The exit code (128 + signal for a signal), or -1 if it is still running after the wait.
    int Wait(int timeout_ms = 5000) {
        if (pid_ <= 0) return status_;
        int status = 0;
        const bool ended =
            WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
        if (!ended) return -1;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    void Kill(int signal = SIGKILL) {
        if (pid_ > 0) kill(pid_, signal);
    }

    std::string out() const { return ReadAll(out_); }
    std::string err() const { return ReadAll(err_); }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string out_, err_;
    int status_ = -1;
};

}  // namespace e2e
