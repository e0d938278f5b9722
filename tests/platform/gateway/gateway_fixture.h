// The server and its gateway in the test's process, on the real clock, with clients in threads
// of the test talking to it through the socket. The main thread runs the program's message
// loop until the program quits (its last conversation ended), the clients say they are done,
// or a deadline passes; then it closes the data files and stops the gateway, as the program's
// entry does, and the test checks what is left.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "engine/data/d4data.h"
#include "platform/dos/dos.h"
#include "platform/gateway/gateway.h"
#include "platform/win16/win16.h"
#include "server/conversation.h"
#include "server/server.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/temp_dir.h"

namespace gateway_test {

constexpr char APP[] = "MORVADBF.EXE";

class GatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        win16::ResetSystem();
        morva_test::DbfBuilder cust;
        cust.field("NAME", 'C', 10).field("AGE", 'N', 3).field("MEMBER", 'L', 1);
        cust.row({"SMITH", "42", "T"}).row({"JONES", "7", "F"}).row({"BROWN", "63", "T"});
        cust.write(dir_.file("CUST.DBF"));
        setenv("MORVA_DRIVES", ("C=" + dir_.path()).c_str(), 1);
        dos::load_drive_map();

        ASSERT_TRUE(RegisterWindowClasses(win16::PROGRAM_INSTANCE));
        server_state.instance = win16::PROGRAM_INSTANCE;
        frame_ = CreateFrameWindow(win16::PROGRAM_INSTANCE);
        ASSERT_NE(frame_, 0);
        server_state.frame_window = frame_;
        std::string error;
        ASSERT_TRUE(gateway_.Start(socket_path(), &error)) << error;
        atoms_at_start_ = win16::LiveAtoms();
        blocks_at_start_ = win16::LiveGlobalBlocks();
    }

    void TearDown() override {
        JoinClients();
        Finish();
    }

    std::string socket_path() const { return dir_.file("dde.sock"); }

    // A client in a thread of its own. The program runs while any is still busy.
    void Client(std::function<void()> body) {
        ++busy_;
        clients_.emplace_back([this, body] {
            body();
            --busy_;
        });
    }

    // The program's message loop. Gives true when the program asked to quit, with its code; it
    // has then ended as the program's entry ends it (Finish), so that the clients get what it
    // posted last. Otherwise it stopped because the clients were done, and is still there.
    bool RunProgram(int deadline_ms = 20000, int* exit_code = nullptr) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        bool quit = false;
        while (std::chrono::steady_clock::now() < deadline) {
            MSG m{};
            if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
                if (m.message == WM_QUIT) {
                    quit = true;
                    if (exit_code != nullptr) *exit_code = m.wParam;
                    break;
                }
                TranslateMessage(&m);
                DispatchMessage(&m);
                continue;
            }
            if (busy_ == 0) break;
        }
        EXPECT_LT(std::chrono::steady_clock::now(), deadline)
            << "the program ran into its deadline";
        if (quit) Finish();
        JoinClients();
        return quit;
    }

    // The end of the program's entry: its data files closed, the gateway stopped.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        d4close_all();
        gateway_.Stop();
    }

    void JoinClients() {
        for (std::thread& t : clients_)
            if (t.joinable()) t.join();
    }

    void ExpectNothingLeft() {
        Finish();
        EXPECT_EQ(win16::LiveAtoms(), atoms_at_start_);
        EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_);
        EXPECT_EQ(gateway_.release_faults(), 0);
    }

    morva_test::TempDir dir_;
    gateway::Gateway gateway_;
    HWND frame_ = 0;
    int atoms_at_start_ = 0;
    int blocks_at_start_ = 0;
    std::atomic<int> busy_{0};
    bool finished_ = false;
    std::vector<std::thread> clients_;
};

// A connected client library object, failing the test when it cannot connect.
inline void Connect(morva_client::Client* c, const std::string& path) {
    ASSERT_TRUE(c->Connect(path)) << c->error();
    c->set_answer_wait(8000);
}

}  // namespace gateway_test
