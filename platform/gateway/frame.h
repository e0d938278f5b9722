// The gateway's wire format: length-prefixed binary frames that carry DDE messages between a
// client process and the server (docs/protocol.md). Shared by the gateway and the client
// library; it knows nothing of windows, atoms or blocks, only of the bytes.
//
// A frame is a 32-bit little-endian length, a type byte and the type's fields. The length
// counts the type byte and the fields; a whole frame is at most 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gateway {

constexpr uint16_t PROTOCOL_VERSION = 1;
// Version 2: the hello and the welcome carry an options word after the version.
constexpr uint16_t PROTOCOL_VERSION_OPTIONS = 2;
// Version 3: the hello and the welcome carry a reply limit word after the options: the longest
// reply text (in characters) the client takes, and what the gateway granted.
constexpr uint16_t PROTOCOL_VERSION_REPLY_LIMIT = 3;
constexpr uint16_t PROTOCOL_VERSION_LATEST = PROTOCOL_VERSION_REPLY_LIMIT;
// The limit a client has without asking: what the server's reply buffer holds.
constexpr uint16_t SPECIFIED_REPLY_LIMIT = 255;
// Hello option: the client never answers data busy or negatively, so the gateway acknowledges
// each data positively once the frame is on the client's socket, and the client does not.
constexpr uint16_t HELLO_AUTO_ACK = 0x0001;
constexpr char PROTOCOL_MAGIC[4] = {'M', 'D', 'D', 'E'};

constexpr size_t FRAME_LENGTH_SIZE = 4;
constexpr size_t MAX_FRAME_SIZE = 65536;  // length word, type byte and fields
constexpr size_t MAX_NAME_SIZE = 255;     // an atom's name

enum class FrameType : uint8_t {
    // Client to gateway.
    kHello = 0x01,
    kInitiate = 0x02,
    kExecute = 0x03,
    kRequest = 0x04,
    kPoke = 0x05,
    kClientAck = 0x06,
    kClientTerminate = 0x07,
    kAdvise = 0x08,
    kUnadvise = 0x09,
    // Gateway to client.
    kWelcome = 0x81,
    kInitiateAck = 0x82,
    kInitiateDone = 0x83,
    kServerAck = 0x84,
    kData = 0x85,
    kServerTerminate = 0x86,
    kNotDelivered = 0x87,
    kMessage = 0x88,
    kError = 0xFF,
};

// What the high word of an acknowledgement the server posted stood for.
enum class AckSubject : uint8_t {
    kNone = 0,     // 0: a refused terminate
    kItem = 1,     // an item atom; its name is in `item`
    kExecute = 2,  // the block of the client's execute; its tag is in `tag`
    kOther = 3,    // anything else, the raw word in `high`
};

// Error frames: the gateway closes the connection after sending one.
enum class ErrorCode : uint16_t {
    kMalformed = 1,    // a field runs past the frame, bad values, unknown type, ...
    kOversized = 2,    // the length word says more than 64 KiB
    kVersion = 3,      // the hello asks for a version the gateway does not speak
    kOrder = 4,        // a frame before the hello, or a second hello
    kPeerRefused = 5,  // the peer runs as another user
    kTooManyConnections = 6,
    kTooManyWindows = 7,  // more client windows than one connection may have
    kTruncated = 8,       // the connection ended inside a frame
    kNotOwnWindow = 9,    // a window that is not one of the connection's conversations
    kTooManyHeld = 10,    // more frames held back than one connection may have
    kNoHello = 11,        // no hello within HELLO_WAIT_MS of connecting
};

// One frame, decoded. Each type uses some of the fields (the table in frame.cpp); the others
// stay as they are.
struct Frame {
    FrameType type = FrameType::kHello;
    uint16_t version = 0;      // hello, welcome
    uint16_t options = 0;      // hello, welcome of version 2 on: asked for, granted
    uint16_t reply_limit = 0;  // hello, welcome of version 3 on: asked for, granted
    uint16_t client = 0;       // the client's window number
    uint16_t server = 0;       // the server's window
    uint16_t message = 0;      // not delivered, message: the DDE message number
    uint16_t status = 0;       // acknowledgements: the status word
    uint16_t flags = 0;        // poke, advise, data: the flags word of the block
    uint16_t format = 0;       // clipboard format
    uint16_t low = 0;          // message: lParam's low word
    uint16_t high = 0;         // message: lParam's high word; server ack kOther: the word
    uint16_t count = 0;        // initiate done: acknowledgements produced
    uint16_t code = 0;         // error: an ErrorCode
    uint32_t tag = 0;          // execute, server ack kExecute, not delivered
    bool window_gone = false;  // server ack: the server's window no longer exists
    AckSubject subject = AckSubject::kNone;  // server ack
    std::string application;                 // initiate, initiate ack
    std::string topic;                       // initiate, initiate ack
    std::string item;                        // item name (an atom's name; empty stands for atom 0)
    std::string text;  // execute: the commands; poke, data: the value; error: why
};

// Whether a type is one a client sends (else the gateway sends it).
bool IsClientFrame(FrameType type);
bool IsKnownFrame(uint8_t type);
const char* FrameTypeName(FrameType type);

// Appends the whole frame to `out`. False (and nothing appended) when a field does not fit:
// a name over 255 bytes or holding a NUL, or a frame over 64 KiB.
bool EncodeFrame(const Frame& frame, std::string* out);

enum class DecodeStatus {
    kFrame,      // one frame decoded; `consumed` bytes were its
    kNeedMore,   // the bytes so far are the start of a frame
    kMalformed,  // `why` says what is wrong
    kOversized,  // the length word alone says it is too big
};

// Decodes the frame at the front of `data`. A frame's fields must fill it exactly.
DecodeStatus DecodeFrame(const char* data, size_t size, Frame* frame, size_t* consumed,
                         std::string* why);

}  // namespace gateway
