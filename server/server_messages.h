// The DDE server's message numbers. 63515 to 63536 are string-table texts, loaded with
// LoadServerMessage. From 63537 on are texts of our own for cases the string table has no text
// for; they are written with SetOutputText(code, text, ...). Each number is also the failure
// code of the operation that writes it (negative as a signed 16-bit value).
#pragma once

#include <cstdint>

constexpr uint16_t MSG_CLIENT_BUSY = 63515;
constexpr uint16_t MSG_NO_RESPONSE = 63516;
constexpr uint16_t MSG_KILL_ACTIVE_SERVER = 63522;
constexpr uint16_t MSG_INVALID_MESSAGE_TYPE = 63523;
constexpr uint16_t MSG_INVALID_ACK = 63524;
constexpr uint16_t MSG_COULD_NOT_SEND = 63525;
constexpr uint16_t MSG_COULD_NOT_POST = 63526;
constexpr uint16_t MSG_APPLICATION_NOT_SERVICED = 63529;
constexpr uint16_t MSG_NO_SERVER_WINDOW = 63530;
constexpr uint16_t MSG_NO_ITEM_NAME = 63531;
constexpr uint16_t MSG_COULD_NOT_CREATE_WINDOW = 63532;
constexpr uint16_t MSG_NO_TOPIC_NAME = 63533;
constexpr uint16_t MSG_NO_APPLICATION_NAME = 63534;
constexpr uint16_t MSG_TOPIC_NOT_ACTIVE = 63535;
constexpr uint16_t MSG_INVALID_TOPIC_WINDOW = 63536;

struct ServerText {
    uint16_t code;
    const char* text;
};

// An initiate for a new topic while all five conversations are open is declined; %s is the
// topic.
inline constexpr ServerText TEXT_NO_FREE_CONVERSATION{63537,
                                                      "Server: No free conversation for topic %s"};
// A reply text that does not fit the 255 characters of the data block is refused, not cut.
inline constexpr ServerText TEXT_REPLY_TOO_LONG{63538, "Server: Reply too long for data block"};
// The reply block could not be allocated; the request is refused.
inline constexpr ServerText TEXT_NO_DATA_BLOCK{63539, "Server: Could not allocate data block"};
// An execute or poke block that cannot be locked, is too short for its header, or holds no
// NUL-terminated text.
inline constexpr ServerText TEXT_BAD_CLIENT_BLOCK{63540, "Server: Invalid data block from client"};
