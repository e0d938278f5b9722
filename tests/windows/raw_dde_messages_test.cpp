// A client of raw WM_DDE messages, as Windows programs wrote them before DDEML: lParams packed
// with PackDDElParam, Windows' own flag bits (fAck 0x8000, fBusy 0x4000, fAckReq, fRelease,
// fResponse), its blocks and atoms handled as the DDE rules say.
#include <dde.h>

#include <chrono>
#include <optional>

#include "tests/windows/served_folder.h"

namespace windows_test {
namespace {

constexpr WORD kAck = 0x8000;
constexpr WORD kBusy = 0x4000;
constexpr WORD kAckRequested = 0x8000;  // of a data block's flags word
constexpr WORD kRelease = 0x2000;
constexpr WORD kResponse = 0x1000;

// A DDE message that reached the client's window, lParam unpacked.
struct Received {
    UINT message = 0;
    HWND from = nullptr;
    UINT_PTR low = 0;
    UINT_PTR high = 0;
    // Of a data block: its flags and format words and its text.
    WORD flags = 0;
    WORD format = 0;
    std::string text;
};

class RawClient {
  public:
    RawClient() {
        WNDCLASSA c{};
        c.lpfnWndProc = Procedure;
        c.hInstance = GetModuleHandleA(nullptr);
        c.lpszClassName = "MORVA_RAW_CLIENT";
        RegisterClassA(&c);
        window_ = CreateWindowExA(0, "MORVA_RAW_CLIENT", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  c.hInstance, nullptr);
        SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~RawClient() { DestroyWindow(window_); }

    // Broadcasts the initiate until a server answers (10 s while it starts).
    bool Initiate(const char* topic) {
        for (int i = 0; i < 200 && server_ == nullptr; ++i) {
            const ATOM application = GlobalAddAtomA(kApplication);
            const ATOM subject = GlobalAddAtomA(topic);
            SendMessageA(HWND_BROADCAST, WM_DDE_INITIATE, reinterpret_cast<WPARAM>(window_),
                         MAKELPARAM(application, subject));
            GlobalDeleteAtom(application);
            GlobalDeleteAtom(subject);
            if (server_ == nullptr) Sleep(50);
        }
        return server_ != nullptr;
    }

    HGLOBAL Execute(const std::string& text) {
        const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, text.size() + 1);
        std::memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
        GlobalUnlock(block);
        Post(WM_DDE_EXECUTE, reinterpret_cast<LPARAM>(block));
        return block;
    }

    ATOM Request(const char* item) {
        const ATOM atom = GlobalAddAtomA(item);
        Post(WM_DDE_REQUEST, MAKELPARAM(CF_TEXT, atom));
        return atom;
    }

    ATOM Poke(const char* item, const std::string& value, WORD flags) {
        const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 4 + value.size() + 1);
        auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
        bytes[0] = flags & 0xFF;
        bytes[1] = flags >> 8;
        bytes[2] = CF_TEXT;
        bytes[3] = 0;
        std::memcpy(bytes + 4, value.c_str(), value.size() + 1);
        GlobalUnlock(block);
        const ATOM atom = GlobalAddAtomA(item);
        Post(WM_DDE_POKE, PackDDElParam(WM_DDE_POKE, reinterpret_cast<UINT_PTR>(block), atom));
        return atom;
    }

    void Acknowledge(WORD status, UINT_PTR atom) {
        Post(WM_DDE_ACK, PackDDElParam(WM_DDE_ACK, status, atom));
    }

    void Terminate() { Post(WM_DDE_TERMINATE, 0); }

    // The next DDE message from the server, within `ms`.
    std::optional<Received> Next(DWORD ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (received_.empty()) {
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
            if (!received_.empty()) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                      QS_ALLINPUT);
        }
        Received r = received_.front();
        received_.erase(received_.begin());
        return r;
    }

    HWND server() const { return server_; }

  private:
    void Post(UINT message, LPARAM lParam) {
        PostMessageA(server_, message, reinterpret_cast<WPARAM>(window_), lParam);
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<RawClient*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self == nullptr || message < WM_DDE_FIRST || message > WM_DDE_LAST)
            return DefWindowProcA(window, message, wParam, lParam);
        Received r;
        r.message = message;
        r.from = reinterpret_cast<HWND>(wParam);
        if (message == WM_DDE_ACK && InSendMessage()) {
            // The answer to an initiate: its atoms are the client's to delete.
            if (self->server_ == nullptr) self->server_ = r.from;
            GlobalDeleteAtom(LOWORD(lParam));
            GlobalDeleteAtom(HIWORD(lParam));
            return 0;
        }
        if (message == WM_DDE_ACK || message == WM_DDE_DATA) {
            UnpackDDElParam(message, lParam, &r.low, &r.high);
            FreeDDElParam(message, lParam);
        }
        if (message == WM_DDE_DATA) {
            const auto* bytes = static_cast<const uint8_t*>(GlobalLock(reinterpret_cast<HGLOBAL>(r.low)));
            if (bytes != nullptr) {
                r.flags = static_cast<WORD>(bytes[0] | bytes[1] << 8);
                r.format = static_cast<WORD>(bytes[2] | bytes[3] << 8);
                r.text = reinterpret_cast<const char*>(bytes + 4);
                GlobalUnlock(reinterpret_cast<HGLOBAL>(r.low));
            }
        }
        self->received_.push_back(r);
        return 0;
    }

    HWND window_ = nullptr;
    HWND server_ = nullptr;
    std::vector<Received> received_;
};

class RawDdeMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.Start());
        ASSERT_TRUE(client.Initiate("RAW")) << folder.Output();
    }

    // Executes and gives the status word of the acknowledgement, which must carry the block.
    WORD Execute(const std::string& text) {
        const HGLOBAL block = client.Execute(text);
        const std::optional<Received> ack = client.Next();
        EXPECT_TRUE(ack && ack->message == WM_DDE_ACK) << text;
        if (!ack) return 0;
        EXPECT_EQ(ack->high, reinterpret_cast<UINT_PTR>(block)) << text;
        GlobalFree(block);  // the client's, once acknowledged
        return static_cast<WORD>(ack->low);
    }

    // Requests and acknowledges the data; gives its text.
    std::string Request(const char* item) {
        const ATOM atom = client.Request(item);
        const std::optional<Received> data = client.Next();
        EXPECT_TRUE(data && data->message == WM_DDE_DATA) << item;
        if (!data) return "";
        EXPECT_EQ(data->high, atom);
        client.Acknowledge(kAck, data->high);
        return data->text;
    }

    // The server's end after the client's terminate: its own terminate, then exit 0.
    void EndConversation() {
        client.Terminate();
        const std::optional<Received> answer = client.Next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, static_cast<UINT>(WM_DDE_TERMINATE));
        EXPECT_EQ(folder.WaitForExit(), 0) << folder.Output();
    }

    ServedFolder folder;
    RawClient client;
};

TEST_F(RawDdeMessages, AcknowledgementsAndDataCarryWindowsOwnFlagBits) {
    EXPECT_EQ(Execute("[OpenFile(CUST)]") & (kAck | kBusy), kAck);
    EXPECT_EQ(Execute("[OpenFile(NOSUCH)]") & (kAck | kBusy), 0);

    const ATOM item = client.Request("GET_RECORD_COUNT");
    const std::optional<Received> data = client.Next();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->message, static_cast<UINT>(WM_DDE_DATA));
    // Acknowledgement asked for, a reply to a request, and the block stays the server's.
    EXPECT_EQ(data->flags & (kAckRequested | kRelease | kResponse), kAckRequested | kResponse);
    EXPECT_EQ(data->format, CF_TEXT);
    EXPECT_EQ(data->text, "3");
    EXPECT_EQ(data->high, item);
    client.Acknowledge(kAck, data->high);

    // A refused request: its atom comes back with a negative acknowledgement.
    const ATOM unknown = client.Request("NO_SUCH_ITEM");
    const std::optional<Received> refusal = client.Next();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, static_cast<UINT>(WM_DDE_ACK));
    EXPECT_EQ(refusal->low & kAck, 0u);
    EXPECT_EQ(refusal->high, unknown);
    GlobalDeleteAtom(unknown);
    EXPECT_EQ(Request("GET_ERROR_TEXT"), "Invalid data request: NO_SUCH_ITEM");
    EndConversation();
}

TEST(RawInitiate, TheAnswersAtomsAreTheClientsToDelete) {
    ServedFolder folder;
    ASSERT_TRUE(folder.Start());
    // Another holder of the application's atom, which the client's deletes must leave alone:
    // the client deletes the atoms it broadcast and those of the answer.
    const ATOM held = GlobalAddAtomA(kApplication);
    {
        RawClient client;
        ASSERT_TRUE(client.Initiate("ATOMS")) << folder.Output();
        EXPECT_EQ(GlobalFindAtomA(kApplication), held);
        EXPECT_EQ(GlobalFindAtomA("ATOMS"), 0) << "the topic's atom outlived its last holder";
        client.Terminate();
        const std::optional<Received> answer = client.Next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, static_cast<UINT>(WM_DDE_TERMINATE));
    }
    EXPECT_EQ(folder.WaitForExit(), 0) << folder.Output();
    EXPECT_EQ(GlobalDeleteAtom(held), 0);
}

TEST_F(RawDdeMessages, ABusyClientGetsTheSameDataAgainUntilItTakesIt) {
    ASSERT_EQ(Execute("[OpenFile(CUST)][SetRecordPos(2)]") & kAck, kAck);
    client.Request("GET_RECORD");
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::optional<Received> data = client.Next();
        ASSERT_TRUE(data);
        ASSERT_EQ(data->message, static_cast<UINT>(WM_DDE_DATA));
        EXPECT_EQ(data->text, RecordText("Bob", 41));
        client.Acknowledge(attempt < 4 ? kBusy : kAck, data->high);
    }
    EXPECT_EQ(Request("GET_ERROR_TEXT"), "Server: Client busy for data");
    EndConversation();
}

TEST_F(RawDdeMessages, APokedRecordIsAppendedAndItsAtomComesBack) {
    ASSERT_EQ(Execute("[OpenFile(CUST)][BlankAllFields]") & kAck, kAck);
    // fRelease: the server frees the block it accepts.
    const ATOM item = client.Poke("SET_RECORD", "Eve,25", kRelease);
    const std::optional<Received> ack = client.Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->message, static_cast<UINT>(WM_DDE_ACK));
    EXPECT_EQ(ack->low & kAck, kAck);
    EXPECT_EQ(ack->high, item);
    GlobalDeleteAtom(item);
    ASSERT_EQ(Execute("[WriteNewRecord]") & kAck, kAck);
    EXPECT_EQ(Request("GET_RECORD"), RecordText("Eve", 25));
    EndConversation();
    EXPECT_EQ(folder.RecordCount(), 4u);
}

TEST_F(RawDdeMessages, RequestsPostedWithoutWaitingAreAnsweredInTurn) {
    ASSERT_EQ(Execute("[OpenFile(CUST)][SetRecordPos(2)]") & kAck, kAck);
    // Every request is posted before any data is acknowledged. Handled inside the wait for the
    // data before it, each would go one level deeper on the server's stack, until it ran out.
    constexpr int kRequests = 6000;
    for (int i = 0; i < kRequests; ++i) client.Request("GET_RECORD_POSITION");
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        const std::optional<Received> data = client.Next();
        ASSERT_TRUE(data) << folder.Output();
        ASSERT_EQ(data->message, static_cast<UINT>(WM_DDE_DATA));
        ASSERT_EQ(data->text, "2");
        // Unacknowledged, the data and its atom stay the server's, which lets them go when the
        // next request comes.
    }
    EXPECT_EQ(Execute("[SetRecordPos(3)]") & kAck, kAck);
    EXPECT_EQ(Request("GET_RECORD_POSITION"), "3");
    EndConversation();
}

}  // namespace
}  // namespace windows_test
