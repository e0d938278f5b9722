// The socket-path rule, the socket folder, the instance lock, and morvadbf as a real process:
// one server per socket path, ended by SIGTERM and SIGINT through its own WM_CLOSE path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/gateway/socket_path.h"
#include "tests/support/temp_dir.h"

namespace {

using morva_test::TempDir;

// Sets or clears an environment variable for one test and puts it back afterwards.
class Env {
  public:
    // A null value clears the variable, while "" sets it to empty; the path cases below depend on
    // that difference. The name pointer is kept without a copy, so it must outlive the object.
    Env(const char* name, const char* value) : name_(name) {
        // Copied into a string because setenv below may overwrite what getenv returned. An empty
        // optional records that the variable was unset.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A non-empty MORVA_SOCKET is taken as it stands. Empty counts as unset for both variables, so ""
// with "/run/user/7" gives /run/user/7/morvadbf/dde.sock, and the user id keeps the /tmp fallback
// apart for different users.
TEST(SocketPath, ChosenPathThenRuntimeFolderThenTmp) {
    struct Case {
        const char* socket;
        const char* runtime;
        std::string expected;
    } cases[] = {
        {"/x/y.sock", "/run/user/7", "/x/y.sock"},
        {"", "/run/user/7", "/run/user/7/morvadbf/dde.sock"},
        {nullptr, "/run/user/7", "/run/user/7/morvadbf/dde.sock"},
        {nullptr, "", "/tmp/morvadbf-" + std::to_string(getuid()) + "/dde.sock"},
        {nullptr, nullptr, "/tmp/morvadbf-" + std::to_string(getuid()) + "/dde.sock"},
    };
    for (const Case& c : cases) {
        // Both guards end with the loop body, so one case's variables do not leak into the next.
        Env socket("MORVA_SOCKET", c.socket);
        Env runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(gateway::socket_path(), c.expected);
    }
    EXPECT_EQ(gateway::lock_path("/a/dde.sock"), "/a/dde.sock.lock");
}

TEST(SocketPath, DefaultFolderIsMadePrivateAndMustStayPrivate) {
    TempDir dir;
    Env socket("MORVA_SOCKET", nullptr);
    Env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    const std::string path = gateway::socket_path();
    std::string error;
    ASSERT_TRUE(gateway::prepare_socket_folder(path, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/morvadbf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(gateway::prepare_socket_folder(path, &error));  // there already: fine

    // A folder opened up to others is refused, not quietly set back to 0700, and the error names
    // the mode it needs.
    chmod((dir.path() + "/morvadbf").c_str(), 0755);
    EXPECT_FALSE(gateway::prepare_socket_folder(path, &error));
    EXPECT_NE(error.find("0700"), std::string::npos) << error;
}

TEST(SocketPath, FolderMustBeARealFolder) {
    TempDir dir;
    morva_test::write_file(dir.file("plain"), "x");
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
    Env socket("MORVA_SOCKET", "set");
    std::string error;
    EXPECT_FALSE(gateway::prepare_socket_folder(dir.file("plain") + "/dde.sock", &error));
    // The link leads to a folder that exists, so it is refused for being a link and not for a
    // missing target.
    EXPECT_FALSE(gateway::prepare_socket_folder(dir.file("link") + "/dde.sock", &error));
    EXPECT_TRUE(gateway::prepare_socket_folder(dir.file("new") + "/dde.sock", &error)) << error;
}

TEST(InstanceLock, OneHolderPerSocketPath) {
    TempDir dir;
    const std::string path = dir.file("dde.sock");
    std::string error;
    gateway::InstanceLock first, second, other;
    EXPECT_EQ(first.acquire(path, &error), gateway::InstanceLock::State::kHeld);
    // Both objects live in one process, so the lock has to tell holders apart by object; a lock
    // owned by the process would let this acquire succeed.
    EXPECT_EQ(second.acquire(path, &error), gateway::InstanceLock::State::kHeldElsewhere);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.holder_pid(), getpid()) << "the holder writes its process id";
    EXPECT_EQ(morva_test::read_file(gateway::lock_path(path)), std::to_string(getpid()) + "\n");
    EXPECT_EQ(other.acquire(dir.file("other.sock"), &error), gateway::InstanceLock::State::kHeld);
    first.release();
    EXPECT_EQ(second.acquire(path, &error), gateway::InstanceLock::State::kHeld);
    // The folder is missing, so this is kFailed with an error text, kept apart from
    // kHeldElsewhere, where another holder exists.
    EXPECT_EQ(first.acquire(dir.file("missing/dde.sock"), &error),
              gateway::InstanceLock::State::kFailed);
    EXPECT_FALSE(error.empty());
}

// ---- morvadbf as a process ---------------------------------------------------------------------

class Server {
  public:
    Server(const std::string& socket, const std::string& drive) {
        int err[2];
        // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as
        // descriptor 2 does not inherit the flag and stays open.
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            setenv("MORVA_SOCKET", socket.c_str(), 1);
            setenv("MORVA_DRIVES", ("C=" + drive).c_str(), 1);
            const std::string program = std::string(MORVA_BIN_DIR) + "/morvadbf";
            execl(program.c_str(), "morvadbf", static_cast<char*>(nullptr));
            // Reached when execl fails. _exit skips the exit handlers and buffered output copied
            // from the test process, and Wait then reports 127.
            _exit(127);
        }
        // If the write end stayed open here, the pipe would not reach its end when the server
        // exits, and Line would sit out its timeout.
        close(err[1]);
        err_ = err[0];
    }
    ~Server() {
        // A process reaped by Wait must not be signalled, since its id may have been reused. After
        // a failed fork pid_ is -1, which kill would take as every process it may signal.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(err_);
    }

    // Reads stderr until a whole line has come or the time is up.
    std::string Line(int timeout_ms = 5000) {
        std::string line;
        // One deadline covers the whole line: poll gets the time still left, so bytes that trickle
        // in cannot stretch the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            // Reading single bytes leaves whatever follows the newline in the pipe for the next
            // call. At end of stream the text so far is returned, possibly empty.
            if (read(err_, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }

    // The exit status if the process ends within the time, else nullopt.
    std::optional<int> Wait(int timeout_ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal gives 128 plus its number, so an unhandled SIGTERM reads as
                // 143 and cannot pass for an exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    bool Running() {
        int status;
        return !exited_ && waitpid(pid_, &status, WNOHANG) == 0;
    }
    void Signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    bool exited_ = false;
};

TEST(Process, SecondServerOnTheSameSocketEndsAtOnceAndTheFirstGoesOn) {
    TempDir dir;
    const std::string socket = dir.file("dde.sock");
    Server first(socket, dir.path());
    const std::string line = first.Line();
    EXPECT_EQ(line.rfind("MORVA DBF Server: ", 0), 0u) << line;
    EXPECT_NE(line.find(socket), std::string::npos) << line;
    EXPECT_NE(line.find("C=" + dir.path()), std::string::npos) << line;

    Server second(socket, dir.path());
    // Finding the socket served already counts as a normal end with status 0, unlike the 1 for an
    // unusable folder.
    EXPECT_EQ(second.Wait(2000), 0);
    // It never made a window; its entry says who serves the socket.
    EXPECT_EQ(second.Line(100), "morvadbf: " + socket + " is served already, by process " +
                                    std::to_string(first.pid()) + "\n");
    EXPECT_EQ(second.Line(100), "");
    EXPECT_TRUE(first.Running());

    Server beside(dir.file("other.sock"), dir.path());
    EXPECT_NE(beside.Line().find("MORVA DBF Server"), std::string::npos);
    EXPECT_TRUE(beside.Running());
    EXPECT_TRUE(first.Running());

    first.Signal(SIGTERM);
    beside.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(beside.Wait(), 0);

    // With the first gone, its lock went with it: a new server starts on the same path.
    Server again(socket, dir.path());
    EXPECT_NE(again.Line().find("MORVA DBF Server"), std::string::npos);
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
}

TEST(Process, SignalsEndTheServerThroughWmCloseWithExitCodeZero) {
    for (int number : {SIGTERM, SIGINT}) {
        TempDir dir;
        Server server(dir.file("dde.sock"), dir.path());
        // Waiting for the start line keeps the signal from arriving while the program is still
        // starting up.
        ASSERT_NE(server.Line().find("MORVA DBF Server"), std::string::npos);
        server.Signal(number);
        EXPECT_EQ(server.Wait(), 0) << number;
    }
}

TEST(Process, UnusableSocketFolderIsReportedAndEndsTheStart) {
    TempDir dir;
    morva_test::write_file(dir.file("plain"), "x");
    Server server(dir.file("plain") + "/dde.sock", dir.path());
    const std::string line = server.Line();
    EXPECT_EQ(line.rfind("morvadbf: ", 0), 0u) << line;
    EXPECT_EQ(server.Wait(), 1);
}

}  // namespace
