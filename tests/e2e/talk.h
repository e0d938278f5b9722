// One client-library conversation with one server, for the end-to-end tests that run several
// servers or conversations at once. Every answer is waited for at most 15 s.
//
// Header-only: the test folder builds its *_test.cpp files alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client/client.h"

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

}  // namespace e2e
