// The frame codec on good and bad bytes: the wire layout is pinned by exact bytes, every type
// survives a round trip, and malformed, truncated and oversized input is told apart.
#include "platform/gateway/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. If encoding fails, the
// caller's test is marked failed but still goes on with whatever is in the string.
std::string Encoded(const Frame& f) {
    std::string out;
    EXPECT_TRUE(EncodeFrame(f, &out)) << FrameTypeName(f.type);
    return out;
}

// A frame of this type and these body bytes, with a correct length word.
std::string Raw(uint8_t type, const std::string& body) {
    // The length counts the type byte and the body but not its own four bytes, so the 12-byte body
    // in the ServerAck test gets a length of 13.
    const uint32_t length = static_cast<uint32_t>(body.size() + 1);
    std::string out;
    // Low byte first, whatever the host's byte order: 13 goes out as 0D 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    out.push_back(static_cast<char>(type));
    return out + body;
}

// Callers pass only the outputs they check; a local stands in for each one left null, so
// DecodeFrame gets a real pointer every time.
DecodeStatus Decode(const std::string& bytes, Frame* f = nullptr, size_t* consumed = nullptr,
                    std::string* why = nullptr) {
    Frame local;
    size_t used = 0;
    std::string reason;
    const DecodeStatus status = DecodeFrame(bytes.data(), bytes.size(), f ? f : &local,
                                            consumed ? consumed : &used, why ? why : &reason);
    return status;
}

TEST(FrameLayout, RequestFrameHasTheDocumentedBytes) {
    // Each window value has two different bytes, so swapped byte order or swapped windows would
    // show. The explicit 22 (4 for the length word plus 18) is needed because the literal holds
    // NULs, and without a count the string would end at the first one.
    Frame f;
    f.type = FrameType::kRequest;
    f.client = 0x0102;
    f.server = 0x0304;
    f.format = 1;
    f.item = "GET_RECORD";
    // 18 bytes follow the length: the type, two windows, the format, the item's length, item.
    const std::string expected = std::string(
        "\x12\x00\x00\x00"
        "\x04"
        "\x02\x01"
        "\x04\x03"
        "\x01\x00"
        "\x0A"
        "GET_RECORD",
        22);
    EXPECT_EQ(Encoded(f), expected);
}

// The server's window goes first here, while a request starts with the client's. The body is 8
// bytes up to the subject; the execute subject adds its 4-byte tag, low byte first, making 12.
TEST(FrameLayout, ServerAckSubjectsHaveTheDocumentedBytes) {
    Frame f;
    f.type = FrameType::kServerAck;
    f.server = 0x0104;
    f.client = 7;
    f.status = 0x0001;
    f.window_gone = true;
    f.subject = AckSubject::kExecute;
    f.tag = 0x01020304;
    EXPECT_EQ(Encoded(f),
              Raw(0x84, std::string("\x04\x01\x07\x00\x01\x00\x01\x02\x04\x03\x02\x01", 12)));
    // The tag is still set from above, but with no subject it must not reach the wire, so the body
    // shrinks to 8 bytes.
    f.window_gone = false;
    f.subject = AckSubject::kNone;
    EXPECT_EQ(Encoded(f), Raw(0x84, std::string("\x04\x01\x07\x00\x01\x00\x00\x00", 8)));
}

// One filled frame of each type.
std::vector<Frame> OneOfEach() {
    std::vector<Frame> frames;
    // The reference points into the vector, and the next call may move its elements. Fill each
    // frame completely before adding another.
    auto add = [&](FrameType t) -> Frame& {
        frames.emplace_back();
        frames.back().type = t;
        return frames.back();
    };
    add(FrameType::kHello).version = 1;
    // A version 2 hello also carries options: the malformed cases below expect one that stops
    // after its version to be refused.
    Frame& hello2 = add(FrameType::kHello);
    hello2.version = 2;
    hello2.options = 0x0001;
    Frame& init = add(FrameType::kInitiate);
    init.client = 9;
    init.application = "MORVADBF.EXE";
    // An empty name is legal and must come back empty.
    init.topic = "";
    Frame& ex = add(FrameType::kExecute);
    ex.client = 9;
    ex.server = 0x0150;
    ex.tag = 0xFFFFFFFF;
    // Text may hold a NUL, which names may not. The count of 21 is 16 for the command, 1 for the
    // NUL and 4 for the tail.
    ex.text = std::string("[OpenFile(CUST)]\0tail", 21);
    Frame& rq = add(FrameType::kRequest);
    rq.client = 9;
    rq.server = 0x0150;
    rq.format = 0xFFFF;
    // 255 is the longest name its one-byte length can state; LimitsAreKeptOnTheWayOut checks that
    // 256 is refused.
    rq.item = std::string(255, 'I');
    Frame& pk = add(FrameType::kPoke);
    pk.client = 1;
    pk.server = 2;
    pk.flags = 0x2000;
    pk.format = 1;
    pk.item = "SET_RECORD";
    pk.text = "SMITH,42,T";
    Frame& ack = add(FrameType::kClientAck);
    ack.client = 1;
    ack.server = 2;
    ack.status = 0x8000;
    ack.item = "GET_FIELD";
    Frame& ct = add(FrameType::kClientTerminate);
    ct.client = 3;
    ct.server = 4;
    Frame& ad = add(FrameType::kAdvise);
    ad.client = 3;
    ad.server = 4;
    ad.flags = 0x4000;
    ad.format = 1;
    ad.item = "GET_RECORD";
    Frame& un = add(FrameType::kUnadvise);
    un.client = 3;
    un.server = 4;
    un.format = 1;
    un.item = "X";
    add(FrameType::kWelcome).version = 1;
    Frame& welcome2 = add(FrameType::kWelcome);
    welcome2.version = 2;
    welcome2.options = 0x0001;
    Frame& ia = add(FrameType::kInitiateAck);
    ia.server = 0x150;
    ia.client = 9;
    ia.application = "MORVADBF.EXE";
    ia.topic = "SALES";
    Frame& id = add(FrameType::kInitiateDone);
    id.client = 9;
    id.count = 2;
    // Each subject fills only the extra field that belongs to it. A field set under the wrong
    // subject would not be sent, and the comparison after the round trip would fail. Only the
    // execute case sets window_gone, so both values of that byte make the trip.
    for (AckSubject s :
         {AckSubject::kNone, AckSubject::kItem, AckSubject::kExecute, AckSubject::kOther}) {
        Frame& sa = add(FrameType::kServerAck);
        sa.server = 0x150;
        sa.client = 9;
        sa.status = 0x0002;
        sa.subject = s;
        sa.window_gone = s == AckSubject::kExecute;
        if (s == AckSubject::kItem) sa.item = "GET_FIELD";
        if (s == AckSubject::kExecute) sa.tag = 77;
        if (s == AckSubject::kOther) sa.high = 0xC123;
    }
    Frame& da = add(FrameType::kData);
    da.server = 0x150;
    da.client = 9;
    da.flags = 0x0009;
    da.format = 1;
    da.item = "GET_RECORD";
    da.text = "SMITH     ,  42, T";
    Frame& st = add(FrameType::kServerTerminate);
    st.server = 0x150;
    st.client = 9;
    Frame& nd = add(FrameType::kNotDelivered);
    nd.client = 9;
    nd.server = 0x150;
    nd.message = 0x03E8;
    nd.tag = 5;
    Frame& ms = add(FrameType::kMessage);
    ms.server = 0x150;
    ms.client = 9;
    ms.message = 0x03E2;
    ms.low = 1;
    ms.high = 2;
    Frame& er = add(FrameType::kError);
    er.code = 2;
    er.text = "too big";
    return frames;
}

// Compares fields the type does not carry as well, so a decoder that puts a value in the wrong
// field is caught. A field added to Frame must be added here and filled in OneOfEach, or its loss
// goes unnoticed.
bool SameFields(const Frame& a, const Frame& b) {
    return a.type == b.type && a.version == b.version && a.options == b.options &&
           a.client == b.client && a.server == b.server && a.message == b.message &&
           a.status == b.status && a.flags == b.flags && a.format == b.format && a.low == b.low &&
           a.high == b.high && a.count == b.count && a.code == b.code && a.tag == b.tag &&
           a.window_gone == b.window_gone && a.subject == b.subject &&
           a.application == b.application && a.topic == b.topic && a.item == b.item &&
           a.text == b.text;
}

TEST(FrameRoundTrip, EveryTypeComesBackAsItWent) {
    for (const Frame& f : OneOfEach()) {
        SCOPED_TRACE(FrameTypeName(f.type));
        const std::string bytes = Encoded(f);
        Frame back;
        size_t consumed = 0;
        ASSERT_EQ(Decode(bytes, &back, &consumed), DecodeStatus::kFrame);
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_TRUE(SameFields(f, back));
    }
}

TEST(FrameRoundTrip, FramesBackToBackDecodeOneAtATime) {
    std::string stream;
    for (const Frame& f : OneOfEach()) stream += Encoded(f);
    size_t at = 0;
    int count = 0;
    // Calls DecodeFrame with all the bytes that remain, so it must stop at the end of the first
    // frame. The position moves by what it reports as consumed; a wrong count would start the next
    // decode inside a frame.
    while (at < stream.size()) {
        Frame f;
        size_t consumed = 0;
        std::string why;
        ASSERT_EQ(DecodeFrame(stream.data() + at, stream.size() - at, &f, &consumed, &why),
                  DecodeStatus::kFrame)
            << why;
        at += consumed;
        ++count;
    }
    EXPECT_EQ(count, static_cast<int>(OneOfEach().size()));
}

TEST(FrameDecode, EveryPrefixOfAFrameAsksForMore) {
    for (const Frame& f : OneOfEach()) {
        const std::string bytes = Encoded(f);
        // Starts at 0, so no input at all and a partly received length word also count as
        // incomplete, not malformed.
        for (size_t n = 0; n < bytes.size(); ++n)
            ASSERT_EQ(Decode(bytes.substr(0, n)), DecodeStatus::kNeedMore)
                << FrameTypeName(f.type) << " cut at " << n;
    }
}

TEST(FrameDecode, MalformedFramesAreRefusedWithAReason) {
    // A request for windows 1 and 2, format 1, item ABC. Its first 6 bytes are everything before
    // the item, which is why the cases cut it there. The literals are split because a hex escape
    // takes in all hex digits that follow, and A, B and C are hex digits.
    const std::string request_body = std::string("\x01\x00\x02\x00\x01\x00", 6) +
                                     "\x03"
                                     "ABC";
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;  // a piece of the reason
    };
    // Raw gives a length that matches the body, so in its cases the fault lies in the type or the
    // fields and waiting for more bytes could not cure it. The unknown type with a length of 16
    // and only the type byte present must be refused at once, without waiting for the other 15.
    const Case cases[] = {
        {"length word of 0", std::string("\0\0\0\0", 4), "empty"},
        {"unknown type", Raw(0x42, "xx"), "unknown frame type 66"},
        {"unknown type, body not yet here", std::string("\x10\x00\x00\x00\x42", 5),
         "unknown frame type"},
        {"gateway type 0x80", Raw(0x80, ""), "unknown frame type"},
        {"request missing its item", Raw(0x04, request_body.substr(0, 6)), "item name runs past"},
        {"name longer than the frame",
         Raw(0x04, request_body.substr(0, 6) + "\x09"
                                               "ABC"),
         "item name runs past"},
        {"a byte behind the last field", Raw(0x04, request_body + "Z"), "1 bytes behind"},
        {"NUL inside a name",
         Raw(0x04, request_body.substr(0, 6) + std::string("\x03"
                                                           "A\0C",
                                                           4)),
         "holds a NUL"},
        {"hello with a bad magic", Raw(0x01, std::string("XDDE\x01\x00", 6)), "bad magic"},
        {"hello without version", Raw(0x01, "MDDE"), "version runs past"},
        {"version 2 hello without options", Raw(0x01, std::string("MDDE\x02\x00", 6)),
         "options runs past"},
        {"text longer than the frame", Raw(0x03, std::string("\1\0\2\0\0\0\0\0\xFF\x00", 10)),
         "text runs past"},
        {"window-gone byte 2", Raw(0x84, std::string("\1\0\2\0\1\0\x02\x00", 8)),
         "neither 0 nor 1"},
        {"unknown subject", Raw(0x84, std::string("\1\0\2\0\1\0\x00\x09", 8)),
         "unknown acknowledgement subject 9"},
        {"execute subject without its tag", Raw(0x84, std::string("\1\0\2\0\1\0\x00\x02\x01", 9)),
         "tag runs past"},
    };
    for (const Case& c : cases) {
        std::string why;
        Frame f;
        // Starts at 99 so that the check for 0 below proves the decoder set it.
        size_t consumed = 99;
        EXPECT_EQ(Decode(c.bytes, &f, &consumed, &why), DecodeStatus::kMalformed) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(consumed, 0u) << c.what;
    }
}

TEST(FrameDecode, OversizedIsKnownFromTheLengthWordAlone) {
    // 65532 may follow the length word; one more is refused before any body arrives.
    std::string why;
    // FD FF 00 00 is 65533, the first length over the limit.
    EXPECT_EQ(Decode(std::string("\xFD\xFF\x00\x00", 4), nullptr, nullptr, &why),
              DecodeStatus::kOversized)
        << why;
    // The largest length word: adding the 4 header bytes in 32 bits would wrap to 3 and look
    // small.
    EXPECT_EQ(Decode(std::string("\xFF\xFF\xFF\xFF", 4)), DecodeStatus::kOversized);
    // 65532 is allowed, so with just the type byte here the decoder asks for the rest.
    EXPECT_EQ(Decode(std::string("\xFC\xFF\x00\x00\x03", 5)), DecodeStatus::kNeedMore);
}

TEST(FrameEncode, LimitsAreKeptOnTheWayOut) {
    Frame f;
    f.type = FrameType::kExecute;
    f.client = 1;
    f.server = 2;
    // Header 4, type 1, windows 4, tag 4, text length 2: 15 bytes around the text.
    f.text.assign(MAX_FRAME_SIZE - 15, 'x');
    std::string out;
    ASSERT_TRUE(EncodeFrame(f, &out));
    EXPECT_EQ(out.size(), MAX_FRAME_SIZE);
    EXPECT_EQ(Decode(out), DecodeStatus::kFrame);

    // One byte over the limit: encoding must fail and leave nothing in the output.
    f.text.push_back('x');
    out.clear();
    EXPECT_FALSE(EncodeFrame(f, &out));
    EXPECT_TRUE(out.empty());

    Frame name;
    name.type = FrameType::kRequest;
    // 256 does not fit the one-byte length and would be cut to 0.
    name.item.assign(256, 'I');
    EXPECT_FALSE(EncodeFrame(name, &out));
    name.item = std::string("A\0B", 3);
    EXPECT_FALSE(EncodeFrame(name, &out));
    // Not cleared since the oversized text, so this covers all three refusals. EncodeFrame
    // appends, and callers gather several frames in one string, where part of a refused frame
    // would spoil the stream.
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace gateway
