// Conversations and transactions over one connection.
#include "client/client.h"

#include <strings.h>
#include <time.h>

namespace morva_client {

namespace {

using gateway::AckSubject;
using gateway::Frame;
using gateway::FrameType;

// Message numbers of the Windows DDE protocol. A not-delivered frame carries the number of the
// message that failed, and NotDelivered compares it with the kind of transaction being waited for.
constexpr uint16_t WM_DDE_TERMINATE = 0x03E1;
constexpr uint16_t WM_DDE_REQUEST = 0x03E6;
constexpr uint16_t WM_DDE_POKE = 0x03E7;
constexpr uint16_t WM_DDE_EXECUTE = 0x03E8;

// Monotonic, so a change of the wall clock can neither cut short nor stretch the deadline Await
// derives from it.
int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Atoms keep the spelling of their first creator, so the server's answer may spell the item
// otherwise than we did.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Both windows must match, because several servers can answer one Initiate and their frames then
// share the client window.
bool FromConversation(const Frame& f, const Conversation& c) {
    return f.server == c.server && f.client == c.client;
}

bool NotDelivered(const Frame& f, const Conversation& c, uint16_t message) {
    return f.type == FrameType::kNotDelivered && f.client == c.client && f.server == c.server &&
           f.message == message;
}

bool ItemAck(const Frame& f, const Conversation& c, const std::string& item) {
    return f.type == FrameType::kServerAck && FromConversation(f, c) &&
           f.subject == AckSubject::kItem && SameName(f.item, item);
}

Reply SendFailed() {
    Reply r;
    r.status = Reply::Status::kLost;
    r.text = "cannot send to the server";
    return r;
}

}  // namespace

// Frames set aside on an earlier connection are dropped, so Next cannot hand them out as if they
// came from the new one.
bool Client::Connect(const std::string& socket_path, int timeout_ms, uint16_t options,
                     uint16_t reply_limit) {
    set_aside_.clear();
    return connection_.Connect(socket_path, timeout_ms, options, reply_limit);
}

// Frames that Await passed over come first, in the order they arrived; the connection is read, and
// timeout_ms used, only when none is left.
ReceiveStatus Client::Next(Frame* frame, int timeout_ms) {
    if (!set_aside_.empty()) {
        *frame = std::move(set_aside_.front());
        set_aside_.pop_front();
        return ReceiveStatus::kFrame;
    }
    return connection_.Receive(frame, timeout_ms);
}

// Turns the frame that ended a wait into a Reply. An acknowledgement is accepted or refused by its
// ACK_POSITIVE bit alone; the whole status word is kept for callers that need the other bits.
Reply Client::Settle(const Frame& frame) {
    Reply r;
    r.frame = frame;
    switch (frame.type) {
        case FrameType::kServerAck:
            r.status_word = frame.status;
            r.window_gone = frame.window_gone;
            r.status =
                (frame.status & ACK_POSITIVE) ? Reply::Status::kAccepted : Reply::Status::kRefused;
            break;
        case FrameType::kData:
            r.status = Reply::Status::kAccepted;
            r.text = frame.text;
            break;
        case FrameType::kNotDelivered:
            r.status = Reply::Status::kNotDelivered;
            break;
        case FrameType::kServerTerminate:
            r.status = Reply::Status::kTerminated;
            break;
        case FrameType::kInitiateAck:
        case FrameType::kInitiateDone:
            r.status = Reply::Status::kAccepted;
            break;
        case FrameType::kError:
            r.status = Reply::Status::kLost;
            r.text = "the server refused: " + frame.text;
            break;
        default:
            r.status = Reply::Status::kLost;
            r.text = std::string("unexpected ") + gateway::FrameTypeName(frame.type) + " frame";
            break;
    }
    return r;
}

// Waits for the first frame that wanted accepts; an error frame ends the wait whatever was asked.
// Other frames go to set_aside_ for Next and are not offered to a later Await, which reads only
// the connection. A predicate must therefore accept each kind of frame that can end its
// transaction, or the wait runs to the deadline.
Reply Client::Await(const std::function<bool(const Frame&)>& wanted) {
    // One deadline covers the whole wait: with 5000 ms allowed and an unrelated frame after 2000,
    // the next Receive gets 3000.
    const int64_t deadline = NowMs() + answer_wait_ms_;
    for (;;) {
        const int64_t left = deadline - NowMs();
        Reply r;
        if (left <= 0) {
            r.status = Reply::Status::kNoAnswer;
            r.text =
                "no answer from the server within " + std::to_string(answer_wait_ms_ / 1000) + " s";
            return r;
        }
        Frame f;
        switch (connection_.Receive(&f, static_cast<int>(left))) {
            case ReceiveStatus::kFrame:
                if (f.type == FrameType::kError || wanted(f)) return Settle(f);
                set_aside_.push_back(std::move(f));
                continue;
            case ReceiveStatus::kTimeout:
                continue;
            case ReceiveStatus::kClosed:
                r.status = Reply::Status::kLost;
                r.text = "the server closed the connection";
                return r;
            case ReceiveStatus::kMalformed:
                r.status = Reply::Status::kLost;
                r.text = "bad frame from the server: " + connection_.error();
                return r;
        }
    }
}

// Collects acknowledgements until kInitiateDone, each with a full wait of its own. The first
// server to answer becomes the conversation: with answers from windows 5 and then 9, c.server is 5
// and both frames land in acks. A failed send or wait returns the conversation as it stands.
Conversation Client::Initiate(const std::string& application, const std::string& topic,
                              std::vector<Frame>* acks, uint16_t window) {
    Conversation c;
    c.client = window != 0 ? window : NewWindow();
    Frame f;
    f.type = FrameType::kInitiate;
    f.client = c.client;
    f.application = application;
    f.topic = topic;
    if (!connection_.Send(f)) return c;
    for (;;) {
        const Reply r = Await([&](const Frame& g) {
            return (g.type == FrameType::kInitiateAck || g.type == FrameType::kInitiateDone) &&
                   g.client == c.client;
        });
        if (r.frame.type != FrameType::kInitiateAck) return c;  // done, or lost
        if (acks != nullptr) acks->push_back(r.frame);
        if (c.server == 0) c.server = r.frame.server;
    }
}

// The tag ties the answer to this command: a late acknowledgement of tag 7 that arrives while tag
// 8 is awaited is set aside.
Reply Client::Execute(const Conversation& c, const std::string& commands) {
    Frame f;
    f.type = FrameType::kExecute;
    f.client = c.client;
    f.server = c.server;
    f.tag = next_tag_++;
    f.text = commands;
    if (!connection_.Send(f)) return SendFailed();
    const uint32_t tag = f.tag;
    return Await([&](const Frame& g) {
        return (g.type == FrameType::kServerAck && FromConversation(g, c) &&
                g.subject == AckSubject::kExecute && g.tag == tag) ||
               (NotDelivered(g, c, WM_DDE_EXECUTE) && g.tag == tag);
    });
}

// Sends both frames together, so the request does not wait for the execute's answer, then awaits
// the two answers in that order. The first goes to *executed, which must not be null; the second
// is returned, or a copy of the first when the exchange stops there.
Reply Client::ExecuteThenRequest(const Conversation& c, const std::string& commands,
                                 const std::string& item, Reply* executed) {
    Frame e;
    e.type = FrameType::kExecute;
    e.client = c.client;
    e.server = c.server;
    e.tag = next_tag_++;
    e.text = commands;
    Frame r;
    r.type = FrameType::kRequest;
    r.client = c.client;
    r.server = c.server;
    r.format = CF_TEXT_FORMAT;
    r.item = item;
    std::string bytes, more;
    // Both frames are encoded before anything is sent, so one that cannot be encoded does not
    // leave the server with half of the pair.
    if (!gateway::EncodeFrame(e, &bytes) || !gateway::EncodeFrame(r, &more) ||
        !connection_.SendBytes(bytes + more)) {
        *executed = SendFailed();
        return *executed;
    }
    const uint32_t tag = e.tag;
    *executed = Await([&](const Frame& g) {
        return (g.type == FrameType::kServerAck && FromConversation(g, c) &&
                g.subject == AckSubject::kExecute && g.tag == tag) ||
               (NotDelivered(g, c, WM_DDE_EXECUTE) && g.tag == tag);
    });
    // A refused or undelivered execute does not stop here: the request has already gone out and
    // has an answer of its own.
    if (executed->status == Reply::Status::kLost || executed->status == Reply::Status::kNoAnswer)
        return *executed;
    Reply reply = Await([&](const Frame& g) {
        return (g.type == FrameType::kData && FromConversation(g, c) && SameName(g.item, item)) ||
               ItemAck(g, c, item) || NotDelivered(g, c, WM_DDE_REQUEST);
    });
    if (reply.frame.type == FrameType::kData && !auto_ack())
        Acknowledge(c, ACK_POSITIVE, reply.frame.item);
    return reply;
}

// Ends with the data or with an acknowledgement of the item in its place.
Reply Client::Request(const Conversation& c, const std::string& item,
                      std::optional<uint16_t> data_answer, uint16_t format) {
    Frame f;
    f.type = FrameType::kRequest;
    f.client = c.client;
    f.server = c.server;
    f.format = format;
    f.item = item;
    if (!connection_.Send(f)) return SendFailed();
    Reply r = Await([&](const Frame& g) {
        return (g.type == FrameType::kData && FromConversation(g, c) && SameName(g.item, item)) ||
               ItemAck(g, c, item) || NotDelivered(g, c, WM_DDE_REQUEST);
    });
    // Without a data_answer nothing is sent back, and any acknowledgement is left to the caller.
    if (r.frame.type == FrameType::kData && data_answer && !auto_ack())
        Acknowledge(c, *data_answer, r.frame.item);
    return r;
}

// A poke carries no tag, so its acknowledgement is matched by item name within the conversation.
Reply Client::Poke(const Conversation& c, const std::string& item, const std::string& value,
                   uint16_t flags, uint16_t format) {
    Frame f;
    f.type = FrameType::kPoke;
    f.client = c.client;
    f.server = c.server;
    f.flags = flags;
    f.format = format;
    f.item = item;
    f.text = value;
    if (!connection_.Send(f)) return SendFailed();
    return Await(
        [&](const Frame& g) { return ItemAck(g, c, item) || NotDelivered(g, c, WM_DDE_POKE); });
}

// The server's own terminate gives kTerminated rather than kAccepted; an acknowledgement without a
// subject is settled by its status word.
Reply Client::Terminate(const Conversation& c) {
    Frame f;
    f.type = FrameType::kClientTerminate;
    f.client = c.client;
    f.server = c.server;
    if (!connection_.Send(f)) return SendFailed();
    return Await([&](const Frame& g) {
        return (g.type == FrameType::kServerTerminate && FromConversation(g, c)) ||
               (g.type == FrameType::kServerAck && FromConversation(g, c) &&
                g.subject == AckSubject::kNone) ||
               NotDelivered(g, c, WM_DDE_TERMINATE);
    });
}

// Does not wait for anything; true says only that Send succeeded.
bool Client::Acknowledge(const Conversation& c, uint16_t status, const std::string& item) {
    Frame f;
    f.type = FrameType::kClientAck;
    f.client = c.client;
    f.server = c.server;
    f.status = status;
    f.item = item;
    return connection_.Send(f);
}

}  // namespace morva_client
