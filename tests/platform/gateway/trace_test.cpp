// The DDE spy's decoding of each message: atoms by name, blocks by their contents, the status
// word raw, and odd values shown for what they are.
#include "platform/gateway/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gateway {
namespace {

// Makes a block of exactly the given size, with no zero added, so a test can state what lies in it
// down to the last byte. A moveable block has an address only while it is locked, hence the lock
// around the copy.
HGLOBAL Block(const std::string& bytes) {
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

// "N ms": a line's time, `ms` after the virtual clock took over. The switch carries over the real
// time since the system was reset, which a loaded machine makes a few milliseconds.
std::string At(DWORD start, DWORD ms) {
    return std::to_string(start + ms) + " ms";
}

// Four digits are enough for the 16-bit handles used here: with "0x" and the closing zero they
// take seven of the eight bytes.
std::string Hex(unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%04X", value);
    return buffer;
}

TEST(Trace, EachMessageIsDecodedOnOneLine) {
    win16::ResetSystem();
    const ATOM app = GlobalAddAtom("MORVADBF.EXE");
    const ATOM topic = GlobalAddAtom("SALES");
    const ATOM item = GlobalAddAtom("GET_RECORD");
    // A data block starts with two words, low byte first: flags 0x0009 and format 1. The text ends
    // at its first zero, so "junk" must not appear in the line. The 19 bytes are 4 of header, 9 of
    // text, a zero, "junk" and the literal's own zero.
    const HGLOBAL data = Block(std::string("\x09\x00\x01\x00SMITH, 42\0junk", 19));
    // The literal is split because an A straight after \x00 would be read as one more hex digit.
    // The quotes and the newline in the text must come out escaped, which keeps the message on one
    // line.
    const HGLOBAL poke =
        Block(std::string("\x00\x20\x01\x00"
                          "A \"q\"\n\0",
                          11));
    // An execute block has no header; its text starts at the first byte.
    const HGLOBAL execute = Block(std::string("[OpenFile(CUST)]\0", 17));
    // One byte is less than the four of a header, so no flags or format can be read from it.
    const HGLOBAL tiny = Block("x");
    struct Case {
        win16::SpyRecord record;
        // An acknowledgement of an initiate carries two atoms, any other a status word and an item
        // or block. The message number is the same for both, so the caller has to say which it is.
        bool initiate_answer;
        std::string line;
    };
    // A record holds whether the message was sent or posted, whether it was delivered, the
    // receiving window, the message, the sender as wParam, and lParam. The line turns the windows
    // round, sender first: a record with 0x0100 and then 0x0200 reads "0x0200 -> 0x0100". The
    // windows need not exist, since the records are described directly.
    const Case cases[] = {
        {{true, true, 0x0100, WM_DDE_INITIATE, 0x0200, MAKELPARAM(app, topic)},
         false,
         "send WM_DDE_INITIATE 0x0200 -> 0x0100 application \"MORVADBF.EXE\" topic \"SALES\""},
        {{true, true, 0x0200, WM_DDE_ACK, 0x0101, MAKELPARAM(app, topic)},
         true,
         "send WM_DDE_ACK 0x0101 -> 0x0200 application \"MORVADBF.EXE\" topic \"SALES\""},
        {{false, true, 0x0101, WM_DDE_REQUEST, 0x0200, MAKELPARAM(1, item)},
         false,
         "post WM_DDE_REQUEST 0x0200 -> 0x0101 format 1 item \"GET_RECORD\""},
        {{false, true, 0x0200, WM_DDE_DATA, 0x0101, MAKELPARAM(data, item)},
         false,
         "post WM_DDE_DATA 0x0101 -> 0x0200 flags 0x0009 format 1 item \"GET_RECORD\" text "
         "\"SMITH, 42\""},
        {{false, true, 0x0101, WM_DDE_ACK, 0x0200, MAKELPARAM(0x8001, item)},
         false,
         "post WM_DDE_ACK 0x0200 -> 0x0101 status 0x8001 item \"GET_RECORD\""},
        {{false, true, 0x0101, WM_DDE_POKE, 0x0200, MAKELPARAM(poke, item)},
         false,
         "post WM_DDE_POKE 0x0200 -> 0x0101 flags 0x2000 format 1 item \"GET_RECORD\" text "
         "\"A \\\"q\\\"\\x0A\""},
        {{false, true, 0x0101, WM_DDE_EXECUTE, 0x0200, MAKELPARAM(0, execute)},
         false,
         "post WM_DDE_EXECUTE 0x0200 -> 0x0101 text \"[OpenFile(CUST)]\""},
        {{false, true, 0x0200, WM_DDE_ACK, 0x0101, MAKELPARAM(0x0001, execute)},
         false,
         "post WM_DDE_ACK 0x0101 -> 0x0200 status 0x0001 execute block " + Hex(execute)},
        {{false, true, 0x0200, WM_DDE_ACK, 0x0101, MAKELPARAM(0, 0)},
         false,
         "post WM_DDE_ACK 0x0101 -> 0x0200 status 0x0000"},
        {{false, false, 0x0200, WM_DDE_TERMINATE, 0x0101, 0},
         false,
         "post WM_DDE_TERMINATE 0x0101 -> 0x0200 (failed)"},
        // A freed atom, a block too small for a header, a block that is gone.
        {{false, true, 0x0101, WM_DDE_REQUEST, 0x0200, MAKELPARAM(1, 0xC0FF)},
         false,
         "post WM_DDE_REQUEST 0x0200 -> 0x0101 format 1 item 0xC0FF (no atom)"},
        {{false, true, 0x0101, WM_DDE_POKE, 0x0200, MAKELPARAM(tiny, item)},
         false,
         "post WM_DDE_POKE 0x0200 -> 0x0101 block " + Hex(tiny) +
             " of 1 bytes item \"GET_RECORD\" text \"\""},
        {{false, true, 0x0101, WM_DDE_EXECUTE, 0x0200, MAKELPARAM(0, 0x0F00)},
         false,
         "post WM_DDE_EXECUTE 0x0200 -> 0x0101 text 0x0F00 (no block)"},
        {{false, true, 0x0101, WM_DDE_ACK, 0x0200, MAKELPARAM(2, 0x0F00)},
         false,
         "post WM_DDE_ACK 0x0200 -> 0x0101 status 0x0002 high 0x0F00"},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeDdeMessage(c.record, c.initiate_answer), c.line);
}

TEST(Trace, OnlyMessagesAtTheProgramsWindowsAreWritten) {
    win16::ResetSystem();
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    win16::UseVirtualClock(true);
    // Read after the switch to the virtual clock, so the expected times count from the value that
    // clock started with.
    const DWORD start = GetTickCount();
    win16::AdvanceClock(1234);
    // Windows 0x0100-0x01FF are the program's; the rest are clients'.
    StartTrace(out, [](HWND w) { return w >= 0x0100 && w < 0x0200; });
    WNDCLASS c{};
    c.lpfnWndProc = DefWindowProc;
    c.lpszClassName = "T";
    RegisterClass(&c);
    const HWND program = CreateWindow("T", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    PostMessage(program, WM_DDE_TERMINATE, 0x0300, 0);  // to the program
    // Written although it fails, because its sender is one of the program's windows; the failure
    // is marked at the end of the line.
    PostMessage(0x0300, WM_DDE_TERMINATE, program, 0);  // from it, to no window
    PostMessage(0x0300, WM_DDE_TERMINATE, 0x0301, 0);   // between clients
    PostMessage(program, WM_TIMER, 0, 0);               // not DDE
    // The trace must stop before the stream is closed. The post that follows would otherwise be
    // written to a closed stream, or show up as a third line.
    StopTrace();
    PostMessage(program, WM_DDE_TERMINATE, 0x0300, 0);  // after the end
    // The buffer and size of open_memstream are valid only after a flush or close, and the buffer
    // is then the caller's to free.
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);
    const std::string expected = At(start, 1234) + " dde: post WM_DDE_TERMINATE 0x0300 -> " +
                                 Hex(program) + "\n" + At(start, 1234) +
                                 " dde: post WM_DDE_TERMINATE " + Hex(program) +
                                 " -> 0x0300 (failed)\n";
    EXPECT_EQ(written, expected);
}

// Each line begins with the time and names its conversation's topic, learnt from the answer
// to the initiate; a message of no conversation names none.
TEST(Trace, LinesCarryTheTimeAndTheConversationsTopic) {
    win16::ResetSystem();
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    win16::UseVirtualClock(true);
    const DWORD start = GetTickCount();
    // Here every existing window counts as the program's. The client's 0x0700 is never created, so
    // it stays outside, and whatever goes to it is marked as failed.
    StartTrace(out, [](HWND w) { return IsWindow(w) != 0; });
    WNDCLASS c{};
    c.lpfnWndProc = DefWindowProc;
    c.lpszClassName = "T";
    RegisterClass(&c);
    const ATOM app = GlobalAddAtom("MORVADBF.EXE");
    const ATOM sales = GlobalAddAtom("SALES");
    const ATOM stock = GlobalAddAtom("STOCK");
    const HWND frame = CreateWindow("T", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    const HWND first = CreateWindow("T", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    const HWND second = CreateWindow("T", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    const HWND client = 0x0700;  // not one of the program's
    SendMessage(frame, WM_DDE_INITIATE, client, MAKELPARAM(app, sales));
    // The delivery fails, yet the line still teaches the trace that `first` belongs to SALES.
    SendMessage(client, WM_DDE_ACK, first, MAKELPARAM(app, sales));
    win16::AdvanceClock(25);
    PostMessage(first, WM_DDE_TERMINATE, client, 0);
    // The same client now has two conversations, so its window alone cannot tell the topic; the
    // program's window must count as well. The terminate to `first` was SALES, and the one from
    // `second` is STOCK.
    SendMessage(client, WM_DDE_ACK, second, MAKELPARAM(app, stock));
    PostMessage(client, WM_DDE_TERMINATE, second, 0);
    // The initiate sent to the frame named SALES, but the frame itself never answered as a
    // conversation window, so this line has no topic.
    PostMessage(frame, WM_DDE_TERMINATE, client, 0);  // of no conversation
    StopTrace();
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);
    const std::string expected =
        At(start, 0) + " dde \"SALES\": send WM_DDE_INITIATE " + Hex(client) + " -> " +
        Hex(frame) + " application \"MORVADBF.EXE\" topic \"SALES\"\n" + At(start, 0) +
        " dde \"SALES\": send WM_DDE_ACK " + Hex(first) + " -> " + Hex(client) +
        " application \"MORVADBF.EXE\" topic \"SALES\" (failed)\n" + At(start, 25) +
        " dde \"SALES\": post WM_DDE_TERMINATE " + Hex(client) + " -> " + Hex(first) + "\n" +
        At(start, 25) + " dde \"STOCK\": send WM_DDE_ACK " + Hex(second) + " -> " + Hex(client) +
        " application \"MORVADBF.EXE\" topic \"STOCK\" (failed)\n" + At(start, 25) +
        " dde \"STOCK\": post WM_DDE_TERMINATE " + Hex(second) + " -> " + Hex(client) +
        " (failed)\n" + At(start, 25) + " dde: post WM_DDE_TERMINATE " + Hex(client) + " -> " +
        Hex(frame) + "\n";
    EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace gateway
