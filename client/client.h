// The DDE client library: one connection to the server, conversations on it, and the
// transactions of a conversation, each waiting (bounded) for the server's answer. Raw frames
// remain available for tests that answer with chosen status words or send odd messages.
//
//   morva_client::Client c;
//   if (!c.Connect(gateway::socket_path())) ...c.error()...
//   morva_client::Conversation talk = c.Initiate("MORVADBF.EXE", "SALES");
//   c.Execute(talk, "[OpenFile(CUST)]");
//   morva_client::Reply r = c.Request(talk, "GET_RECORD");   // r.text
//   c.Terminate(talk);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "platform/gateway/frame.h"

namespace morva_client {

// Status words in the server's bit positions.
constexpr uint16_t ACK_POSITIVE = 0x0001;
constexpr uint16_t ACK_BUSY = 0x0002;
constexpr uint16_t CF_TEXT_FORMAT = 1;

constexpr int DEFAULT_ANSWER_WAIT_MS = 30000;

struct Conversation {
    uint16_t client = 0;  // our window number
    uint16_t server = 0;  // the server's window; 0: no conversation
    bool open() const { return server != 0; }
};

struct Reply {
    enum class Status {
        kAccepted,      // positive acknowledgement, or data for a request
        kRefused,       // an acknowledgement that is not positive
        kNotDelivered,  // no such server window: the conversation has ended
        kTerminated,    // the server's terminate (the answer to ours)
        kNoAnswer,      // nothing within the wait
        kLost,          // the connection ended, or the gateway sent an error frame
    };
    Status status = Status::kNoAnswer;
    uint16_t status_word = 0;  // of the acknowledgement
    std::string text;          // the data's value; for kLost, why
    bool window_gone = false;  // the server's window had gone when the answer arrived
    gateway::Frame frame;      // the frame that settled it

    bool accepted() const { return status == Status::kAccepted; }
};

class Client {
  public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `options`: hello options asked for (gateway::HELLO_AUTO_ACK); `reply_limit`: the longest
    // reply wanted (0: the specified 255); see Connection::Connect.
    bool Connect(const std::string& socket_path, int timeout_ms = 5000, uint16_t options = 0,
                 uint16_t reply_limit = 0);
    uint16_t reply_limit() const { return connection_.granted_reply_limit(); }
    // The gateway acknowledges every data positively for us: Request sends no acknowledgement.
    bool auto_ack() const { return (connection_.granted_options() & gateway::HELLO_AUTO_ACK) != 0; }
    ConnectFailure failure() const { return connection_.failure(); }
    const std::string& error() const { return connection_.error(); }
    Connection& connection() { return connection_; }

    void set_answer_wait(int ms) { answer_wait_ms_ = ms; }

    // Broadcasts the initiate from a new window of ours (or `window`). The conversation is the
    // first acknowledgement's; every acknowledgement is kept in `acks` when given.
    Conversation Initiate(const std::string& application, const std::string& topic,
                          std::vector<gateway::Frame>* acks = nullptr, uint16_t window = 0);

    Reply Execute(const Conversation& c, const std::string& commands);
    // Acknowledges the data with `data_answer` (nullopt: leaves it unanswered). With auto_ack()
    // the gateway has acknowledged it positively already and nothing is sent.
    Reply Request(const Conversation& c, const std::string& item,
                  std::optional<uint16_t> data_answer = ACK_POSITIVE,
                  uint16_t format = CF_TEXT_FORMAT);
    // An execute and a request sent together, without waiting for the execute's answer first
    // (the gateway holds the request until the execute is answered, and the server handles them
    // in order): one round trip for both. The request's reply; the execute's in *executed.
    Reply ExecuteThenRequest(const Conversation& c, const std::string& commands,
                             const std::string& item, Reply* executed);
    Reply Poke(const Conversation& c, const std::string& item, const std::string& value,
               uint16_t flags = 0, uint16_t format = CF_TEXT_FORMAT);
    // kTerminated when the server answered with its terminate, kRefused when it refused.
    Reply Terminate(const Conversation& c);

    // Raw frames. Send fills nothing in; Next gives frames the waits above set aside first.
    bool Send(const gateway::Frame& frame) { return connection_.Send(frame); }
    ReceiveStatus Next(gateway::Frame* frame, int timeout_ms);
    // An acknowledgement of data: status word and item name as given.
    bool Acknowledge(const Conversation& c, uint16_t status, const std::string& item);
    // Waits for the first frame `wanted` accepts; others are set aside for Next.
    Reply Await(const std::function<bool(const gateway::Frame&)>& wanted);

    // Frames that arrived while a wait looked for another.
    const std::deque<gateway::Frame>& set_aside() const { return set_aside_; }
    uint16_t NewWindow() { return next_window_++; }

  private:
    Reply Settle(const gateway::Frame& frame);

    Connection connection_;
    std::deque<gateway::Frame> set_aside_;
    uint16_t next_window_ = 1;
    uint32_t next_tag_ = 1;
    int answer_wait_ms_ = DEFAULT_ANSWER_WAIT_MS;
};

}  // namespace morva_client
