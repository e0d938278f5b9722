// One client-library conversation with one server, for the end-to-end tests that run several
// servers or conversations at once. Every answer is waited for at most 15 s.
//
// Header-only: the test folder builds its *_test.cpp files alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client/client.h"
#include "tests/e2e/processes.h"

namespace e2e {

class Talk {
  public:
    // One conversation per topic and server.
    bool Open(const std::string& socket, const std::string& topic) {
        if (!client_.Connect(socket)) return false;
        client_.set_answer_wait(15000);
        talk_ = client_.Initiate("MORVADBF.EXE", topic);
        return talk_.open();
    }
    morva_client::Reply Exec(const std::string& commands) {
        return client_.Execute(talk_, commands);
    }
    // The reply text, or why there is none.
    std::string Ask(const std::string& item) {
        const morva_client::Reply r = client_.Request(talk_, item);
        return r.accepted() ? r.text : "(refused " + item + ": " + r.text + ")";
    }
    // An execute that must be accepted; its refusal shows the server's text.
    ::testing::AssertionResult Ok(const std::string& commands) {
        if (Exec(commands).accepted()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << commands << ": " << Ask("GET_ERROR_TEXT");
    }
    bool End() {
        return client_.Terminate(talk_).status == morva_client::Reply::Status::kTerminated;
    }
    // Ends the conversation and closes the connection: the client application has gone.
    bool Leave() {
        const bool ended = End();
        client_.connection().Close();
        return ended;
    }

  private:
    morva_client::Client client_;
    morva_client::Conversation talk_;
};

// A connection made from a process of another user (`uid`, `gid`; the test runs as root): empty
// when it is refused with error 5 and closed, else what happened instead.
inline std::string RefusalOfAnotherUser(const std::string& socket, uid_t uid, gid_t gid) {
    const pid_t child = fork();
    if (child < 0) return "cannot fork";
    if (child == 0) {
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
        morva_client::Connection c;
        if (!c.ConnectRaw(socket)) _exit(11);
        gateway::Frame hello;
        hello.type = gateway::FrameType::kHello;
        hello.version = gateway::PROTOCOL_VERSION;
        c.Send(hello);  // the refusal may have come before it
        gateway::Frame answer;
        if (c.Receive(&answer, 5000) != morva_client::ReceiveStatus::kFrame) _exit(12);
        if (answer.type != gateway::FrameType::kError) _exit(13);
        if (answer.code != static_cast<uint16_t>(gateway::ErrorCode::kPeerRefused)) _exit(14);
        _exit(c.Receive(&answer, 5000) == morva_client::ReceiveStatus::kClosed ? 0 : 15);
    }
    int status = 0;
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; })) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return "no answer within 5 s";
    }
    if (!WIFEXITED(status)) return "the other user's process died";
    switch (WEXITSTATUS(status)) {
        case 0: return "";
        case 10: return "cannot become the other user";
        case 11: return "cannot connect";
        case 12: return "no frame came";
        case 13: return "a frame that is no error";
        case 14: return "an error other than 5";
        default: return "not closed after the error";
    }
}

}  // namespace e2e
