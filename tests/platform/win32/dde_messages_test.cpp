// The program's view of Windows on Win32: real windows, queues, timers and memory known by
// 16-bit numbers, DDE messages packed on their way and unpacked on arrival into the same view,
// and the acknowledgement wait that leaves the client's next transaction queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win16/win16.h"

namespace {

// A DDE message as a window procedure saw it, with what its block said while it was handled.
struct Delivered {
    MSG message;
    HGLOBAL block = 0;
    WORD flags = 0;
    std::string text;
};
std::vector<Delivered> delivered;

LRESULT Recording(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Initiates are other programs' broadcasts (the servers of other tests), not these tests'.
    if (message < WM_DDE_FIRST || message > WM_DDE_LAST || message == WM_DDE_INITIATE)
        return DefWindowProc(window, message, wParam, lParam);
    Delivered d;
    d.message.hwnd = window;
    d.message.message = message;
    d.message.wParam = wParam;
    d.message.lParam = lParam;
    if (message == WM_DDE_POKE || message == WM_DDE_DATA || message == WM_DDE_EXECUTE) {
        d.block = message == WM_DDE_EXECUTE ? HIWORD(lParam) : LOWORD(lParam);
        const auto* bytes = static_cast<const char*>(GlobalLock(d.block));
        if (bytes != nullptr) {
            const int text = message == WM_DDE_EXECUTE ? 0 : 4;
            if (text != 0) d.flags = static_cast<WORD>(static_cast<uint8_t>(bytes[0]) |
                                                      static_cast<uint8_t>(bytes[1]) << 8);
            d.text = bytes + text;
            GlobalUnlock(d.block);
        }
    }
    // As a server does: the execute's block goes back with the acknowledgement.
    if (message == WM_DDE_EXECUTE)
        PostMessage(static_cast<HWND>(wParam), WM_DDE_ACK, window, MAKELPARAM(0x0001, d.block));
    delivered.push_back(d);
    return 0;
}

class DdeMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        delivered.clear();
        WNDCLASS c{};
        c.lpfnWndProc = Recording;
        c.lpszClassName = "MORVA_TEST_WINDOW";
        RegisterClass(&c);
        server = CreateWindow("MORVA_TEST_WINDOW", "server", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
        client = CreateWindow("MORVA_TEST_WINDOW", "client", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
        ASSERT_NE(server, 0);
        ASSERT_NE(client, 0);
        item = GlobalAddAtom("GET_RECORD");
    }
    void TearDown() override {
        DestroyWindow(server);
        DestroyWindow(client);
        GlobalDeleteAtom(item);
    }

    // Takes and dispatches whatever is queued.
    void Pump() {
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE | PM_NOYIELD)) DispatchMessage(&m);
    }

    HWND server = 0, client = 0;
    ATOM item = 0;
};

TEST_F(DdeMessages, AWaitOnAWindowLeavesItsNextTransactionQueued) {
    ASSERT_TRUE(PostMessage(server, WM_DDE_REQUEST, client, MAKELPARAM(CF_TEXT, item)));
    MSG m{};
    // No timer on the window: nothing for the wait, and the request stays.
    EXPECT_FALSE(PeekMessage(&m, server, 0, 0, PM_REMOVE));
    ASSERT_NE(SetTimer(server, 1, 3000, nullptr), 0u);
    // With the wait's timer running, the request ends the wait as the timer would.
    ASSERT_TRUE(PeekMessage(&m, server, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wParam, 1);
    // An acknowledgement is what the wait is for: it is taken, its status word as posted.
    ASSERT_TRUE(PostMessage(server, WM_DDE_ACK, client, MAKELPARAM(0x0001, item)));
    ASSERT_TRUE(PeekMessage(&m, server, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_DDE_ACK);
    EXPECT_EQ(m.wParam, client);
    EXPECT_EQ(LOWORD(m.lParam), 0x0001);
    EXPECT_EQ(HIWORD(m.lParam), item);
    EXPECT_TRUE(KillTimer(server, 1));
    // The message loop gets the request afterwards, unchanged.
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.hwnd, server);
    EXPECT_EQ(m.message, WM_DDE_REQUEST);
    EXPECT_EQ(m.wParam, client);
    EXPECT_EQ(LOWORD(m.lParam), CF_TEXT);
    EXPECT_EQ(HIWORD(m.lParam), item);
}

struct Word {
    UINT message;
    WORD flags;
};

TEST_F(DdeMessages, BlocksAndWordsArriveAsTheyWerePosted) {
    // The words are turned into Win32's bit order on the way and back on arrival; the system
    // hands the receiver a copy of the block.
    const Word words[] = {{WM_DDE_POKE, 0x0004}, {WM_DDE_POKE, 0x2009}, {WM_DDE_DATA, 0x0009},
                          {WM_DDE_ACK, 0x0002}, {WM_DDE_ACK, 0x8001}};
    for (const Word& w : words) {
        SCOPED_TRACE(w.flags);
        delivered.clear();
        HGLOBAL block = 0;
        LPARAM lParam = MAKELPARAM(w.flags, item);
        if (w.message != WM_DDE_ACK) {
            block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 16);
            ASSERT_NE(block, 0);
            EXPECT_LT(block, 0xC000);  // below the atoms
            auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
            bytes[0] = w.flags & 0xFF;
            bytes[1] = w.flags >> 8;
            lstrcpy(reinterpret_cast<char*>(bytes + 4), "value");
            GlobalUnlock(block);
            lParam = MAKELPARAM(block, item);
        }
        ASSERT_TRUE(PostMessage(server, w.message, client, lParam));
        Pump();
        ASSERT_EQ(delivered.size(), 1u);
        const Delivered& d = delivered[0];
        EXPECT_EQ(d.message.message, w.message);
        EXPECT_EQ(d.message.wParam, client);
        EXPECT_EQ(HIWORD(d.message.lParam), item);
        if (w.message == WM_DDE_ACK) {
            EXPECT_EQ(LOWORD(d.message.lParam), w.flags);
        } else {
            EXPECT_EQ(d.flags, w.flags);
            EXPECT_EQ(d.text, "value");
            // The receiver's copy was known while its message was handled, and no longer.
            if (d.block != block) {
                EXPECT_EQ(GlobalSize(d.block), 0u);
            }
            EXPECT_EQ(GlobalFree(block), 0);
            EXPECT_EQ(GlobalSize(block), 0u);
        }
    }
    EXPECT_EQ(win16::LiveGlobalBlocks(), 0);
}

TEST_F(DdeMessages, AnExecuteBlockTravelsAloneAndComesBackInTheAcknowledgement) {
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 20);
    lstrcpy(static_cast<char*>(GlobalLock(block)), "[OpenFile(CUST)]");
    GlobalUnlock(block);
    ASSERT_TRUE(PostMessage(server, WM_DDE_EXECUTE, client, MAKELPARAM(0, block)));
    Pump();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].message.message, WM_DDE_EXECUTE);
    EXPECT_EQ(LOWORD(delivered[0].message.lParam), 0);
    EXPECT_EQ(delivered[0].text, "[OpenFile(CUST)]");
    // The client gets its own block back, whatever the server knew it by.
    EXPECT_EQ(delivered[1].message.message, WM_DDE_ACK);
    EXPECT_EQ(delivered[1].message.hwnd, client);
    EXPECT_EQ(LOWORD(delivered[1].message.lParam), 0x0001);
    EXPECT_EQ(HIWORD(delivered[1].message.lParam), block);
    EXPECT_EQ(GlobalFree(block), 0);
}

TEST_F(DdeMessages, AWindowsNumberDiesWithItAndIsNotGivenOutAgainAtOnce) {
    const HWND gone = CreateWindow("MORVA_TEST_WINDOW", "", 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
    ASSERT_TRUE(IsWindow(gone));
    SendMessage(gone, WM_CLOSE, 0, 0);  // DefWindowProc destroys it
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_FALSE(PostMessage(gone, WM_DDE_TERMINATE, client, 0));
    const HWND next = CreateWindow("MORVA_TEST_WINDOW", "", 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
    EXPECT_NE(next, gone);
    DestroyWindow(next);
}

TEST_F(DdeMessages, WindowPropertiesAreTheRealWindowsByNameWithoutRegardToCase) {
    EXPECT_EQ(GetProp(client, "MorvaReplyLimit"), 0);
    ASSERT_TRUE(SetProp(client, "MorvaReplyLimit", 4000));
    EXPECT_EQ(GetProp(client, "MORVAREPLYLIMIT"), 4000);
    EXPECT_EQ(GetProp(server, "MorvaReplyLimit"), 0);
    EXPECT_EQ(RemoveProp(client, "MorvaReplyLimit"), 4000);
    EXPECT_EQ(GetProp(client, "MorvaReplyLimit"), 0);
}

}  // namespace
