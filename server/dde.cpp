// DDE transactions: posting to clients with the acknowledgement wait, and the handlers of the
// messages that reach a conversation window.
//
// Who owns what:
//   reply block (data_handle)   the server's; freed on a positive acknowledgement, on a negative
//                               one at the fifth attempt, by the next request of the slot, or
//                               when the conversation ends.
//   item atom of a reply        the client's, held by the server until the reply is settled the
//                               same way as its block.
//   item atom of a refused      passes back to the client with the acknowledgement.
//   request, of a poke
//   poke block                  the client's, unless its flags word has DATA_RELEASE and the
//                               poke is acknowledged positively: then the server frees it.
//   execute block               the client's; its handle goes back with the acknowledgement.
#include "server/dde.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "engine/index/i4index.h"
#include "platform/gateway/gateway.h"
#include "server/conversation.h"
#include "server/output_text.h"
#include "server/parser.h"
#include "server/server_messages.h"

namespace {

ConversationSlots& Slots() {
    return server_state.slots;
}

// Frees the slot's reply block and deletes its atom, whichever is recorded.
void ReleaseReply(int16_t slot) {
    if (Slots().data_handle[slot] != 0) {
        GlobalFree(Slots().data_handle[slot]);
        Slots().data_handle[slot] = 0;
    }
    if (Slots().item_atom[slot] != 0) {
        GlobalDeleteAtom(Slots().item_atom[slot]);
        Slots().item_atom[slot] = 0;
    }
}

// A command answered gives up every index lock this server holds: an idle server must not keep
// another one from searching or changing an index. The next command takes the lock again, and
// the index's change counter tells whether the cached blocks still hold. (Held across commands,
// a lock kept another server waiting for as long as this one stayed idle.)
void ReleaseIndexLocks() {
    i4unlock_all();
}

// Refuses a request or poke: its atom goes back to the client and the slot forgets it.
void RefuseItem(int16_t slot) {
    SendAck(slot, Slots().item_atom[slot], false, false);
    Slots().item_atom[slot] = 0;
}

// The text of a client's block behind `offset`, or null when the block cannot be locked or
// holds no NUL there (reading on would run past the block). Locked on success only.
char* LockClientText(HGLOBAL block, DWORD offset) {
    char* bytes = static_cast<char*>(GlobalLock(block));
    if (bytes == nullptr) return nullptr;
    const DWORD size = GlobalSize(block);
    if (size <= offset || std::memchr(bytes + offset, 0, size - offset) == nullptr) {
        GlobalUnlock(block);
        return nullptr;
    }
    return bytes + offset;
}

void OnAcknowledge(HWND window, LPARAM lParam) {
    ServerState& s = server_state;
    const WORD status = LOWORD(lParam);
    const ATOM atom = HIWORD(lParam);
    const int16_t slot = FindSlotByWindow(window);
    if (slot < 0) {
        GlobalDeleteAtom(atom);
        return;
    }
    if (Slots().last_posted[slot] != WM_DDE_DATA) {
        s.ack_result = message_code(MSG_INVALID_ACK);  // no reply waits for it
        return;
    }
    Slots().item_atom[slot] = atom;
    s.ack_status = status;
    if (status & ACK_POSITIVE) {
        ReleaseReply(slot);
        Slots().last_posted[slot] = WM_DDE_ACK;
        s.ack_result = slot;
        return;
    }
    if (s.send_attempt == SEND_ATTEMPTS) ReleaseReply(slot);
    s.ack_result = message_code((status & ACK_BUSY) ? MSG_CLIENT_BUSY : MSG_COULD_NOT_SEND);
}

void OnRequest(HWND window, LPARAM lParam) {
    ServerState& s = server_state;
    const int16_t slot = FindSlotByWindow(window);
    if (slot < 0) return;
    // A reply still recorded here (refused, or never acknowledged) would be released by nobody
    // once the new reply takes its place.
    ReleaseReply(slot);
    Slots().item_atom[slot] = HIWORD(lParam);

    char item[256];
    if (GlobalGetAtomName(Slots().item_atom[slot], item, sizeof item) == 0) {
        LoadServerMessage(MSG_NO_ITEM_NAME);
        RefuseItem(slot);
        return;
    }
    // A client takes 255 characters of reply, as the block holds, unless its window says it
    // takes more; a longer reply is refused rather than cut, since a cut record would read as a
    // valid one.
    const HANDLE raised = GetProp(Slots().client_window[slot], gateway::REPLY_LIMIT_PROPERTY);
    const size_t limit = raised > DATA_TEXT_LIMIT ? raised : DATA_TEXT_LIMIT;
    std::string reply;
    const int16_t dispatched = DispatchRequest(slot, item, &reply, limit);
    ReleaseIndexLocks();
    if (dispatched < 0) {
        RefuseItem(slot);
        return;
    }
    if (reply.size() > limit) {
        SetOutputText(TEXT_REPLY_TOO_LONG.code, "%s", TEXT_REPLY_TOO_LONG.text);
        RefuseItem(slot);
        return;
    }
    Slots().data_format[slot] = LOWORD(lParam);

    const DWORD size = std::max<DWORD>(DATA_BLOCK_SIZE, DATA_TEXT_OFFSET + reply.size() + 1);
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, size);
    char* bytes = block != 0 ? static_cast<char*>(GlobalLock(block)) : nullptr;
    if (bytes == nullptr) {
        if (block != 0) GlobalFree(block);
        SetOutputText(TEXT_NO_DATA_BLOCK.code, "%s", TEXT_NO_DATA_BLOCK.text);
        RefuseItem(slot);
        return;
    }
    Slots().data_handle[slot] = block;
    s.data_flags =
        static_cast<WORD>((s.data_flags | DATA_ACK_REQUESTED | DATA_RESPONSE) & ~DATA_RELEASE);
    WriteBlockWord(bytes, DATA_FLAGS_OFFSET, s.data_flags);
    WriteBlockWord(bytes, DATA_FORMAT_OFFSET, Slots().data_format[slot]);
    std::memcpy(bytes + DATA_TEXT_OFFSET, reply.c_str(), reply.size() + 1);
    GlobalUnlock(block);
    SendData(slot, block, Slots().item_atom[slot]);
}

void OnPoke(HWND window, LPARAM lParam) {
    ServerState& s = server_state;
    const int16_t slot = FindSlotByWindow(window);
    if (slot < 0) return;
    const HGLOBAL block = LOWORD(lParam);
    // The poke's atom only passes through the slot; the atom of a reply still held stays.
    const ATOM reply_atom = Slots().data_handle[slot] != 0 ? Slots().item_atom[slot] : 0;
    Slots().item_atom[slot] = HIWORD(lParam);

    char item[256];
    if (GlobalGetAtomName(Slots().item_atom[slot], item, sizeof item) == 0) {
        LoadServerMessage(MSG_NO_ITEM_NAME);
        RefuseItem(slot);
        Slots().item_atom[slot] = reply_atom;
        return;
    }
    char* text = LockClientText(block, DATA_TEXT_OFFSET);
    if (text == nullptr) {
        SetOutputText(TEXT_BAD_CLIENT_BLOCK.code, "%s", TEXT_BAD_CLIENT_BLOCK.text);
        RefuseItem(slot);
        Slots().item_atom[slot] = reply_atom;
        return;
    }
    const WORD flags = ReadBlockWord(text - DATA_TEXT_OFFSET, DATA_FLAGS_OFFSET);
    s.data_flags = flags;

    // The values are split in place, in the client's block. A value longer than the 255
    // characters of the work buffer is refused by PokeItem, never cut.
    char work_buffer[PARAMETER_SIZE] = {};
    const int16_t result = PokeItem(slot, item, text, work_buffer);
    ReleaseIndexLocks();
    SendAck(slot, Slots().item_atom[slot], result == 0, false);
    Slots().item_atom[slot] = reply_atom;
    GlobalUnlock(block);
    // Asked to release it, the server frees a block it accepted; a refused one stays the
    // client's, as DDE has it.
    if ((flags & DATA_RELEASE) && result == 0) GlobalFree(block);
}

void OnExecute(HWND window, LPARAM lParam) {
    ServerState& s = server_state;
    const int16_t slot = FindSlotByWindow(window);
    if (slot < 0) return;
    const HGLOBAL block = HIWORD(lParam);
    Slots().commands_handle[slot] = block;
    char* text = LockClientText(block, 0);
    if (text == nullptr) {
        SetOutputText(TEXT_BAD_CLIENT_BLOCK.code, "%s", TEXT_BAD_CLIENT_BLOCK.text);
        SendAck(slot, block, false, false);
        return;
    }
    s.conversation_ended = false;
    int16_t result = 0;
    for (;;) {
        char op_code[OP_CODE_SIZE] = {};
        CommandParameters parameters{};
        const int16_t rest = ParseCommand(text, op_code, &parameters);
        if (rest < 0) {
            result = rest;
            break;
        }
        if (op_code[0] == 0) break;  // nothing but blanks left
        result = DispatchCommand(slot, op_code, &parameters);
        if (result < 0 || rest == 0) break;
    }
    GlobalUnlock(block);  // locked while all of its commands ran
    ReleaseIndexLocks();
    if (s.conversation_ended) return;  // EndConversation acknowledged it
    SendAck(slot, block, result == 0, false);
}

}  // namespace

int16_t PostToClient(int16_t slot, UINT message, WORD low, WORD high) {
    ServerState& s = server_state;
    // A reply still held waits for its acknowledgement, however late: the acknowledgement of a
    // poke, an execute or a terminate meanwhile must not make the client's answer to the reply
    // read as one to nothing.
    const bool reply_held =
        Slots().last_posted[slot] == WM_DDE_DATA && Slots().data_handle[slot] != 0;
    if (!(message == WM_DDE_ACK && reply_held))
        Slots().last_posted[slot] = static_cast<WORD>(message);
    s.send_attempt = 1;
    int16_t result = 0;
    for (int attempt = 1; attempt <= SEND_ATTEMPTS; ++attempt) {
        LPARAM lParam;
        if (message == WM_DDE_TERMINATE)
            lParam = 0;
        else if (message == WM_DDE_ACK || message == WM_DDE_DATA)
            lParam = MAKELPARAM(low, high);
        else
            return LoadServerMessage(MSG_INVALID_MESSAGE_TYPE);

        const HWND window = Slots().server_window[slot];
        if (!PostMessage(Slots().client_window[slot], message, window, lParam)) {
            if (result == 0) result = LoadServerMessage(MSG_COULD_NOT_POST);
            continue;
        }
        if (message != WM_DDE_DATA) return slot;

        // Wait for the acknowledgement. Other messages posted to the program stay queued; what
        // other tasks send still arrives. The wait also ends if the window goes.
        SetTimer(window, ACK_TIMER, ACK_TIMEOUT_MS, nullptr);
        MSG reply{};
        bool received = false;
        const uint8_t bit = static_cast<uint8_t>(1u << slot);
        s.waiting |= bit;
        while (IsWindow(window)) {
            if (PeekMessage(&reply, window, 0, 0, PM_REMOVE)) {
                received = true;
                break;
            }
        }
        s.waiting &= static_cast<uint8_t>(~bit);
        KillTimer(window, ACK_TIMER);
        if (!received || reply.message == WM_TIMER) return LoadServerMessage(MSG_NO_RESPONSE);

        SendMessage(window, reply.message, reply.wParam, reply.lParam);
        if (reply.message != WM_DDE_ACK) {
            // Another message of the client ended the wait; it has been handled, but it says
            // nothing of this reply, and ack_result is still what an earlier acknowledgement
            // left. So the wait ends as a time-out does: the reply stays posted and recorded,
            // and its acknowledgement, should it come later, still frees it.
            return LoadServerMessage(MSG_NO_RESPONSE);
        }
        const int16_t verdict = s.ack_result;
        if (verdict >= 0) return verdict;
        if (verdict == message_code(MSG_CLIENT_BUSY)) {
            result = LoadServerMessage(MSG_CLIENT_BUSY);
            ++s.send_attempt;
            continue;
        }
        if (verdict == message_code(MSG_COULD_NOT_SEND))
            return LoadServerMessage(MSG_COULD_NOT_SEND);
        result = LoadServerMessage(static_cast<uint16_t>(verdict));
    }
    return result;
}

int16_t SendAck(int16_t slot, WORD atom_or_handle, bool positive, bool busy) {
    ServerState& s = server_state;
    // Bits 2 to 15 stay as the last client's status word left them.
    WORD status = static_cast<WORD>(s.ack_status & ~(ACK_POSITIVE | ACK_BUSY));
    if (positive) status |= ACK_POSITIVE;
    if (busy) status |= ACK_BUSY;
    s.ack_status = status;
    return PostToClient(slot, WM_DDE_ACK, s.ack_status, atom_or_handle);
}

int16_t SendData(int16_t slot, HGLOBAL block, ATOM item_atom) {
    return PostToClient(slot, WM_DDE_DATA, block, item_atom);
}

LRESULT DDEWNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DDE_TERMINATE:
            TerminateConversation(window);
            return 0;
        case WM_DDE_ACK:
            OnAcknowledge(window, lParam);
            return 0;
        case WM_DDE_REQUEST:
            OnRequest(window, lParam);
            return 0;
        case WM_DDE_POKE:
            OnPoke(window, lParam);
            return 0;
        case WM_DDE_EXECUTE:
            OnExecute(window, lParam);
            return 0;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
}
