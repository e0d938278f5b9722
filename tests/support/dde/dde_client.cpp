// The scripted DDE client and the loop-less server side of the DDE tests.
#include "tests/support/dde/dde_client.h"

#include <cstring>

#include "server/conversation.h"
#include "server/dde.h"
#include "server/output_text.h"
#include "server/server.h"

namespace dde_test {

namespace {

// Plays the client's part in DDE conversations and pumps the server's messages by hand. A
// transaction makes its atom or block, notes it in pending_, posts to server_ and runs the server;
// replies come back through WindowProc to OnMessage, which settles the matching pending entry and
// appends to received_. The caller then gets the part of received_ that arrived after its mark.
// StartServer has to run before a client can find a server, and DdeTest compares the live atoms
// and blocks with those counted just after that start.
constexpr char CLIENT_CLASS[] = "MORVA_TEST_CLIENT";
// RunServer takes WM_QUIT off the queue, so the exit code is kept here for QuitCode to give later.
std::optional<int> quit_code;

std::string AtomName(ATOM atom) {
    char name[256];
    GlobalGetAtomName(atom, name, sizeof name);
    return name;
}

}  // namespace

const Received* Find(const Messages& messages, UINT message) {
    // The result points into the given vector, so that vector must outlive it and stay unchanged
    // while it is used.
    for (const Received& r : messages)
        if (r.message == message) return &r;
    return nullptr;
}

int Count(const Messages& messages, UINT message) {
    int n = 0;
    for (const Received& r : messages) n += r.message == message ? 1 : 0;
    return n;
}

Client::Client(const char* name) {
    task_ = win16::CreateTask(name);
    win16::TaskScope scope(task_);
    WNDCLASS description{};
    // The class is registered by the first client and shared by later ones, which find it here.
    if (!GetClassInfo(0, CLIENT_CLASS, &description)) {
        description.lpfnWndProc = WindowProc;
        description.lpszClassName = CLIENT_CLASS;
        RegisterClass(&description);
    }
    window_ = CreateWindow(CLIENT_CLASS, name, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    // The pointer is attached only after creation, so messages sent while the window is being made
    // find null and get default handling.
    win16::SetWindowData(window_, this);
}

Client::~Client() {
    // Detaching first means that a message arriving while the task is being destroyed can't reach
    // a half-destroyed Client.
    if (IsWindow(window_)) win16::SetWindowData(window_, nullptr);
    win16::DestroyTask(task_);
}

LRESULT Client::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Client*>(win16::GetWindowData(window));
    // WM_DDE_INITIATE lies inside the DDE range but is left to default handling, as this window
    // never acts as a server.
    if (self == nullptr || message < WM_DDE_FIRST || message > WM_DDE_LAST ||
        message == WM_DDE_INITIATE)
        return DefWindowProc(window, message, wParam, lParam);
    self->OnMessage(message, wParam, lParam);
    return 0;
}

void Client::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    Received r;
    r.message = message;
    r.sender = static_cast<HWND>(wParam);
    r.low = LOWORD(lParam);
    r.high = HIWORD(lParam);

    // The flag is up only while the broadcast is being sent, so these acknowledgements are counted
    // and never matched against pending_.
    if (message == WM_DDE_ACK && initiating_) {
        // The answer to our initiate carries our own atoms; they are deleted once, after the
        // broadcast.
        if (initiate_acks_++ == 0) server_ = r.sender;
        received_.push_back(r);
        return;
    }
    if (message == WM_DDE_ACK) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            // Matches on the high word alone and settles the oldest such entry, one for each
            // acknowledgement; two requests for the same item share an atom and so need two.
            if (it->handle_or_atom != r.high) continue;
            if (it->message == WM_DDE_EXECUTE) {
                // Block 0 marks a block the test made and passed to ExecuteBlock, which must not
                // be freed here.
                if (it->block != 0) GlobalFree(it->block);
            } else {
                // The name has to be read before the delete, which may remove the last reference
                // to the atom.
                r.atom_name = AtomName(r.high);
                GlobalDeleteAtom(r.high);  // refused request, or poke: the atom is ours again
                // The server owns the poke block only if both hold: the poke carried the release
                // bit and the status has bit 0x0001. A busy answer (0x0002) to a release poke
                // therefore leaves the block to be freed here.
                const bool taken =
                    it->message == WM_DDE_POKE && r.positive() && (it->flags & DATA_RELEASE) != 0;
                if (it->message == WM_DDE_POKE && it->block != 0 && !taken) GlobalFree(it->block);
            }
            pending_.erase(it);
            break;
        }
        // Acknowledgements that match nothing pending are recorded as well, so tests can see
        // unexpected ones.
        received_.push_back(r);
        return;
    }
    if (message == WM_DDE_DATA) {
        r.atom_name = AtomName(r.high);
        const HGLOBAL block = r.low;
        // Read before GlobalLock, so that the lock count shows the server's locks and not our own.
        r.block_flags = GlobalFlags(block);
        if (const auto* bytes = static_cast<const char*>(GlobalLock(block))) {
            r.block_readable = true;
            r.block_size = GlobalSize(block);
            r.data_flags = ReadBlockWord(bytes, DATA_FLAGS_OFFSET);
            r.data_format = ReadBlockWord(bytes, DATA_FORMAT_OFFSET);
            // The text is read only if the block reaches past its header words, and strnlen stops
            // at the block's end if there is no NUL.
            if (r.block_size > DATA_TEXT_OFFSET)
                r.text.assign(bytes + DATA_TEXT_OFFSET,
                              strnlen(bytes + DATA_TEXT_OFFSET, r.block_size - DATA_TEXT_OFFSET));
            GlobalUnlock(block);
        }
        // The request is answered: from here the atom is held with the reply.
        std::erase_if(pending_, [&](const Pending& p) {
            return p.message == WM_DDE_REQUEST && p.handle_or_atom == r.high;
        });
        // Kept so that AcknowledgeLastData can answer later, even when this data gets no answer
        // now.
        last_data_atom_ = r.high;
        last_data_sender_ = r.sender;
        received_.push_back(r);

        std::optional<WORD> answer = default_answer_;
        if (!answers_.empty()) {
            // A scripted nullopt replaces the default too. After AnswerData({BUSY, std::nullopt}),
            // the first data gets 0x0002, the second no answer, and the third default_answer_.
            answer = answers_.front();
            answers_.pop_front();
        }
        if (answer) {
            PostMessage(r.sender, WM_DDE_ACK, window_, MAKELPARAM(*answer, r.high));
            // A block the server lets go of is ours to free once we accept it.
            if ((r.data_flags & DATA_RELEASE) && (*answer & POSITIVE)) GlobalFree(block);
        }
        return;
    }
    received_.push_back(r);
}

int Client::Initiate(const char* application, const char* topic) {
    win16::TaskScope scope(task_);
    const ATOM app = application != nullptr ? GlobalAddAtom(application) : 0;
    const ATOM top = topic != nullptr ? GlobalAddAtom(topic) : 0;
    initiating_ = true;
    initiate_acks_ = 0;
    SendMessage(HWND_BROADCAST, WM_DDE_INITIATE, window_, MAKELPARAM(app, top));
    // SendMessage returns once the windows have handled the broadcast, so the count is complete
    // and the atoms can be deleted.
    initiating_ = false;
    if (app != 0) GlobalDeleteAtom(app);
    if (top != 0) GlobalDeleteAtom(top);
    if (run_server_) RunServer();
    return initiate_acks_;
}

Messages Client::Since(size_t mark) const {
    return Messages(received_.begin() + static_cast<std::ptrdiff_t>(mark), received_.end());
}

Messages Client::PostAndRun(UINT message, LPARAM lParam) {
    // Taken before the post, so that Since(mark) covers all that this transaction brings in.
    const size_t mark = received_.size();
    {
        win16::TaskScope scope(task_);
        if (!PostMessage(server_, message, window_, lParam)) return {};
    }
    if (run_server_) RunServer();
    return Since(mark);
}

Messages Client::Execute(const char* text) {
    HGLOBAL block;
    {
        win16::TaskScope scope(task_);
        block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, std::strlen(text) + 1);
        std::strcpy(static_cast<char*>(GlobalLock(block)), text);
        GlobalUnlock(block);
    }
    // The handle is stored twice: as the word the acknowledgement will carry, and as the block to
    // free when it comes.
    pending_.push_back(Pending{WM_DDE_EXECUTE, block, block, 0});
    const size_t mark = received_.size();
    {
        win16::TaskScope scope(task_);
        if (!PostMessage(server_, WM_DDE_EXECUTE, window_, MAKELPARAM(0, block))) {
            // Nothing has run since the push, so the last entry is still this one; it goes
            // together with its block.
            pending_.pop_back();
            GlobalFree(block);
            return {};
        }
    }
    if (run_server_) RunServer();
    return Since(mark);
}

Messages Client::ExecuteBlock(HGLOBAL block) {
    // The zero block keeps the acknowledgement from freeing what belongs to the test.
    pending_.push_back(Pending{WM_DDE_EXECUTE, block, 0, 0});
    return PostAndRun(WM_DDE_EXECUTE, MAKELPARAM(0, block));
}

Messages Client::Request(const char* item, WORD format) {
    ATOM atom;
    {
        win16::TaskScope scope(task_);
        atom = GlobalAddAtom(item);
    }
    // An entry for a request ends in one of two ways: data removes it and leaves the atom alone,
    // while an acknowledgement means refusal and deletes the atom.
    pending_.push_back(Pending{WM_DDE_REQUEST, atom, 0, 0});
    const size_t mark = received_.size();
    {
        win16::TaskScope scope(task_);
        if (!PostMessage(server_, WM_DDE_REQUEST, window_, MAKELPARAM(format, atom))) {
            pending_.pop_back();
            GlobalDeleteAtom(atom);
            return {};
        }
    }
    if (run_server_) RunServer();
    return Since(mark);
}

Messages Client::Poke(const char* item, const char* value, WORD flags, WORD format) {
    HGLOBAL block;
    {
        win16::TaskScope scope(task_);
        block =
            GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, DATA_TEXT_OFFSET + std::strlen(value) + 1);
        char* bytes = static_cast<char*>(GlobalLock(block));
        WriteBlockWord(bytes, DATA_FLAGS_OFFSET, flags);
        WriteBlockWord(bytes, DATA_FORMAT_OFFSET, format);
        std::strcpy(bytes + DATA_TEXT_OFFSET, value);
        GlobalUnlock(block);
    }
    const ATOM atom = GlobalAddAtom(item);
    // The flags are kept because the release bit is needed again when the acknowledgement decides
    // who frees the block.
    pending_.push_back(Pending{WM_DDE_POKE, atom, block, flags});
    const size_t mark = received_.size();
    {
        win16::TaskScope scope(task_);
        if (!PostMessage(server_, WM_DDE_POKE, window_, MAKELPARAM(block, atom))) {
            pending_.pop_back();
            GlobalDeleteAtom(atom);
            GlobalFree(block);
            return {};
        }
    }
    if (run_server_) RunServer();
    return Since(mark);
}

Messages Client::PokeBlock(const char* item, HGLOBAL block) {
    const ATOM atom = GlobalAddAtom(item);
    // The atom is still the client's to delete on acknowledgement; only the block, entered as 0,
    // stays with the test.
    pending_.push_back(Pending{WM_DDE_POKE, atom, 0, 0});
    return PostAndRun(WM_DDE_POKE, MAKELPARAM(block, atom));
}

Messages Client::Terminate() {
    return PostAndRun(WM_DDE_TERMINATE, 0);
}

Messages Client::Post(UINT message, WORD low, WORD high) {
    return PostAndRun(message, MAKELPARAM(low, high));
}

void Client::AnswerData(std::initializer_list<std::optional<WORD>> statuses) {
    for (const auto& s : statuses) answers_.push_back(s);
}

Messages Client::AcknowledgeLastData(WORD status) {
    const size_t mark = received_.size();
    {
        win16::TaskScope scope(task_);
        // Goes to the sender of that data and not to server_, which set_server may have changed
        // since.
        if (!PostMessage(last_data_sender_, WM_DDE_ACK, window_,
                         MAKELPARAM(status, last_data_atom_)))
            return {};
    }
    if (run_server_) RunServer();
    return Since(mark);
}

std::optional<int> QuitCode() {
    int code;
    // A quit request still waiting in the program task comes first; otherwise the code RunServer
    // stored is given, if there is one.
    if (win16::QuitRequested(win16::MainTask(), &code)) return code;
    return quit_code;
}

HWND StartServer() {
    quit_code.reset();
    win16::UseVirtualClock(true);
    // The tables are cleared before the instance and frame are filled in below; clearing later
    // would wipe them.
    server_state = ServerState{};
    output_text[0] = 0;
    if (!RegisterWindowClasses(win16::PROGRAM_INSTANCE)) return 0;
    server_state.instance = win16::PROGRAM_INSTANCE;
    const HWND frame = CreateFrameWindow(win16::PROGRAM_INSTANCE);
    server_state.frame_window = frame;
    ShowWindow(frame, SW_SHOWNORMAL);
    return frame;
}

bool RunServer() {
    win16::TaskScope scope(win16::MainTask());
    bool quit = false;
    MSG message;
    while (PeekMessage(&message, 0, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            quit = true;
            quit_code = static_cast<int>(message.wParam);
            // The loop goes on after WM_QUIT, so messages queued behind it are still dispatched.
            continue;
        }
        TranslateMessage(&message);
        DispatchMessage(&message);
    }
    return quit || win16::QuitRequested(win16::MainTask(), nullptr);
}

DdeTest::DdeTest() {
    win16::ResetSystem();
}

void DdeTest::SetUp() {
    frame_ = StartServer();
    ASSERT_NE(frame_, 0);
    // Counted after the server is up, so whatever it made while starting is part of the baseline.
    atoms_at_start_ = win16::LiveAtoms();
    blocks_at_start_ = win16::LiveGlobalBlocks();
}

void DdeTest::TearDown() {
    // TearDown runs before the members of a derived fixture are destroyed, so atoms and blocks
    // that its clients still hold are counted as left behind.
    EXPECT_EQ(win16::LiveAtoms(), atoms_at_start_) << "global atoms left behind";
    EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_) << "global blocks left behind";
}

}  // namespace dde_test
