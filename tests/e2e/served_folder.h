// A temporary folder served by morvadbf: files made in it with morvautil, servers started on
// sockets in it (drive C: is the folder), morvadde runs and client-library conversations against
// them. Every wait is bounded.
//
// Header-only: the test folder builds its *_test.cpp files alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/processes.h"
#include "tests/support/temp_dir.h"

namespace e2e {

// A program run to its end.
struct Finished {
    int code = -1;
    std::string out, err;
};

class ServedFolder : public ::testing::Test {
  protected:
    std::string socket(const std::string& name = "dde.sock") const { return dir_.file(name); }
    std::vector<std::string> Env(const std::string& socket_name = "dde.sock") const {
        return {"MORVA_SOCKET=" + socket(socket_name), "MORVA_DRIVES=C=" + dir_.path()};
    }

    Finished RunToEnd(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, int timeout_ms = 15000) {
        const std::string name = "run" + std::to_string(++runs_);
        Process p;
        Finished f;
        if (!p.Start(argv, env, dir_.file(name + ".out"), dir_.file(name + ".err"))) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return f;
        }
        f.code = p.Wait(timeout_ms);
        EXPECT_NE(f.code, -1) << argv[0] << " did not end";
        f.out = p.out();
        f.err = p.err();
        return f;
    }

    // morvautil; words ending in .DBF, .NDX or .csv name files in the folder.
    Finished Util(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {Program("morvautil")};
        for (const std::string& w : words) {
            const std::string end = w.size() > 4 ? w.substr(w.size() - 4) : "";
            const bool file = end == ".DBF" || end == ".NDX" || end == ".csv";
            argv.push_back(file ? dir_.file(w) : w);
        }
        return RunToEnd(argv);
    }
    // morvautil that must succeed, for fixtures.
    void Make(const std::vector<std::string>& words) {
        const Finished f = Util(words);
        ASSERT_EQ(f.code, 0) << f.err;
    }
    void Import(const std::string& dbf, const std::string& csv) {
        morva_test::write_file(dir_.file("import.csv"), csv);
        Make({"import", dbf, "import.csv"});
    }
    // An index judged sound by morvautil check, holding exactly `entries` ("KEY|RECNO" lines in
    // index order, as morvautil dump lists them).
    void ExpectIndex(const std::string& dbf, const std::string& ndx, int records,
                     const std::string& entries) {
        SCOPED_TRACE(ndx);
        const Finished check = Util({"check", dbf, ndx});
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        const std::string sound = ": sound: " + std::to_string(records) + " entries for " +
                                  std::to_string(records) + " records\n";
        EXPECT_NE(check.out.find(sound), std::string::npos) << check.out << check.err;
        const Finished dump = Util({"dump", dbf, ndx});
        EXPECT_EQ(dump.code, 0) << dump.err;
        EXPECT_EQ(dump.out, entries);
    }
    // The date of last update (header bytes 1 to 3) set back, so that a write must move it on.
    void Backdate(const std::string& dbf) {
        std::string bytes = morva_test::read_file(dir_.file(dbf));
        ASSERT_GE(bytes.size(), 32u);
        bytes[1] = 90;  // 1990-01-01
        bytes[2] = 1;
        bytes[3] = 1;
        morva_test::write_file(dir_.file(dbf), bytes);
    }
    std::string DateOfLastUpdate(const std::string& dbf) {
        const std::string bytes = morva_test::read_file(dir_.file(dbf));
        if (bytes.size() < 4) return "";
        return Date(1900 + static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[2]),
                    static_cast<uint8_t>(bytes[3]));
    }
    static std::string Today() {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        return Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    static std::string Date(int year, int month, int day) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year % 10000, month % 100, day % 100);
        return text;
    }

    // Starts morvadbf on a socket of the folder, with `more_env` besides, and waits until it
    // listens.
    void StartServer(Process* server, const std::string& socket_name = "dde.sock",
                     const std::vector<std::string>& more_env = {},
                     const std::vector<std::string>& options = {}) {
        const std::string name = "server-" + socket_name + "-" + std::to_string(++runs_);
        std::vector<std::string> env = Env(socket_name);
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<std::string> argv = {Program("morvadbf")};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(server->Start(argv, env, dir_.file(name + ".out"), dir_.file(name + ".err")));
        const std::string path = socket(socket_name);
        ASSERT_TRUE(WaitFor([&] {
            struct stat st {};
            return !server->Running() ||
                   (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                    server->err().find("MORVA DBF Server: socket") != std::string::npos);
        })) << "the server did not start";
        ASSERT_TRUE(server->Running()) << server->err();
    }

    // One morvadde run to its end; every step runs (--keep-going), refusals land in `err`.
    Finished Morvadde(const std::vector<std::string>& steps,
                      const std::string& socket_name = "dde.sock") {
        std::vector<std::string> argv = {Program("morvadde"), "--keep-going"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return RunToEnd(argv, Env(socket_name));
    }

    // The same with the steps as morvadde reads them from its input, one a line.
    Finished Script(const std::string& lines, const std::string& socket_name = "dde.sock") {
        const std::string name = "script" + std::to_string(++runs_);
        Process p;
        Finished f;
        if (!p.Start({Program("morvadde"), "--keep-going"}, Env(socket_name),
                     dir_.file(name + ".out"), dir_.file(name + ".err"), true)) {
            ADD_FAILURE() << "cannot start morvadde";
            return f;
        }
        EXPECT_TRUE(p.Write(lines));
        p.CloseInput();
        f.code = p.Wait(15000);
        EXPECT_NE(f.code, -1) << "morvadde did not end";
        f.out = p.out();
        f.err = p.err();
        return f;
    }

    // A fresh server, one morvadde conversation, and the server's end: the conversation's
    // terminate is the last one, so the server closes its files and exits with 0.
    Finished Session(const std::vector<std::string>& steps) {
        Process server;
        StartServer(&server);
        if (HasFatalFailure()) return {};
        const Finished f = Morvadde(steps);
        EXPECT_EQ(server.Wait(5000), 0) << "the server did not end with the conversation\n"
                                        << server.err();
        return f;
    }

    morva_test::TempDir dir_;
    int runs_ = 0;
};

// "exec TEXT" refused, as morvadde reports it.
inline std::string Refused(const std::string& step, const std::string& text) {
    return "morvadde: " + step + " refused: " + text + "\n";
}

}  // namespace e2e
