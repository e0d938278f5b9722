// The shared output text: string-table messages, formatted command texts and their bound.
#include "server/output_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win16/resources.h"

namespace {

// Holds only while no earlier test in the same process has written the shared buffer, so it stands
// before the tests that do.
TEST(OutputText, StartsEmpty) {
    EXPECT_STREQ(output_text, "");
}

struct ServerMessage {
    uint16_t number;
    const char* text;
};

// The server's messages as clients read them, typos and all.
const ServerMessage kServerMessages[] = {
    {63515, "Server: Client busy for data"},
    {63516, "Server: No response from client"},
    {63522, "Server: Attemp to kill active server"},
    {63523, "Server: Invalid DDE message type"},
    {63524, "Server: Invalid ACK from client"},
    {63525, "Server: Could not send data to client"},
    {63526, "Server: Could not post to client"},
    {63529, "Server: Application not serviced by server"},
    {63530, "Server: Could not terminate topic - no server window"},
    {63531, "Server: Could not get item atom name"},
    {63532, "Server: Could not create topic window"},
    {63533, "Server: Could not get topic atom name"},
    {63534, "Server: Could not get application atom name"},
    {63535, "Server: Topic not active"},
    {63536, "Server: Invalid topic window"},
};

TEST(LoadServerMessage, LoadsTheTextAndGivesTheNumberAsCode) {
    for (const auto& m : kServerMessages) {
        // The code is the number's 16 bits read as signed: 63515 - 65536 = -2021. Numbers from
        // 32768 up therefore come out negative.
        EXPECT_EQ(LoadServerMessage(m.number), static_cast<int16_t>(m.number - 65536));
        EXPECT_STREQ(output_text, m.text) << m.number;
    }
    EXPECT_EQ(message_code(63515), -2021);
    EXPECT_EQ(message_code(63536), -2000);
}

TEST(LoadServerMessage, NumbersBetweenTheServerTextsHoldNone) {
    // These are the numbers just outside the table, 63514 and 63537, and the edges of its two
    // gaps, 63517 to 63521 and 63527 to 63528.
    for (uint16_t n : {63514, 63517, 63521, 63527, 63528, 63537}) {
        // The old text shows that a number without a message empties the buffer instead of leaving
        // the last message standing.
        std::strcpy(output_text, "old");
        LoadServerMessage(n);
        EXPECT_STREQ(output_text, "") << n;
    }
}

TEST(LoadString, CopiesAtMostSizeLessOneAndCounts) {
    char buffer[16];
    std::memset(buffer, 'X', sizeof buffer);
    // "Server: Topic not active" cut to 9 characters; the bytes behind stay untouched.
    EXPECT_EQ(LoadString(0, 63535, buffer, 10), 9);
    EXPECT_STREQ(buffer, "Server: T");
    // The nine characters fill indexes 0 to 8 and the terminator index 9, so index 10 is the first
    // byte outside the given size.
    EXPECT_EQ(buffer[10], 'X');

    // Size 1 has room for the terminator alone: nothing is counted, but the buffer is still made
    // empty.
    EXPECT_EQ(LoadString(0, 63535, buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    buffer[0] = 'X';
    EXPECT_EQ(LoadString(0, 63535, buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'X') << "a buffer of size 0 is not written";

    // A number with no text also returns 0, and it empties the buffer.
    EXPECT_EQ(LoadString(0, 1, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    char whole[OUTPUT_TEXT_SIZE];
    EXPECT_EQ(LoadString(0, 63536, whole, sizeof whole),
              static_cast<int>(std::strlen("Server: Invalid topic window")));
}

TEST(SetOutputText, FormatsWithTheParameter) {
    // The code comes from the number alone, as in LoadServerMessage; the format and parameter
    // shape just the text.
    EXPECT_EQ(SetOutputText(63503, "Cannot open %s", "CUST"), message_code(63503));
    EXPECT_STREQ(output_text, "Cannot open CUST");
    EXPECT_EQ(SetOutputText(63489, "Cannot skip %ld record(s)", -3L), message_code(63489));
    EXPECT_STREQ(output_text, "Cannot skip -3 record(s)");
}

TEST(SetOutputText, LongTextIsCutAt255) {
    std::string parameter(300, 'p');
    SetOutputText(63487, "Invalid command: %s", parameter.c_str());
    EXPECT_EQ(std::strlen(output_text), 255u);
    // "Invalid command: " takes 17 characters, so 238 of the 300 letters remain in the 255 that
    // are kept.
    EXPECT_EQ(std::string(output_text), ("Invalid command: " + parameter).substr(0, 255));

    // Exactly 255 characters are kept whole.
    std::string fits(255 - std::strlen("Invalid command: "), 'f');
    // 17 characters of prefix and 238 of parameter make exactly 255, the longest text that loses
    // nothing.
    SetOutputText(63487, "Invalid command: %s", fits.c_str());
    EXPECT_EQ(std::string(output_text), "Invalid command: " + fits);
}

TEST(OutputText, ShorterMessageReplacesALongerOne) {
    std::string parameter(300, 'p');
    SetOutputText(63487, "Invalid command: %s", parameter.c_str());
    LoadServerMessage(63535);
    // Both functions write the same buffer, so the short text must end with its own terminator or
    // the tail of the long one would show.
    EXPECT_STREQ(output_text, "Server: Topic not active");
    SetOutputText(63487, "Invalid command: %s", parameter.c_str());
    SetOutputText(63506, "Cannot close %s", "ORDERS");
    EXPECT_STREQ(output_text, "Cannot close ORDERS");
}

}  // namespace
