// The conversation slots: opening a conversation, the look-ups, and ending one.
#include "server/conversation.h"

#include "server/dde.h"
#include "server/output_text.h"
#include "server/server.h"
#include "server/server_messages.h"

namespace {

ConversationSlots& Slots() {
    return server_state.slots;
}

// Frees a slot and destroys its window, dropping what it still holds of the last reply.
void ReleaseSlot(int16_t slot) {
    Slots().topic_name[slot][0] = 0;
    ResetWorkState(slot);
    if (Slots().item_atom[slot] != 0) {
        GlobalDeleteAtom(Slots().item_atom[slot]);
        Slots().item_atom[slot] = 0;
    }
    if (Slots().data_handle[slot] != 0) {
        GlobalFree(Slots().data_handle[slot]);
        Slots().data_handle[slot] = 0;
    }
    DestroyWindow(Slots().server_window[slot]);
    Slots().client_window[slot] = 0;
    Slots().server_window[slot] = 0;
    Slots().data_format[slot] = 0;
    Slots().last_posted[slot] = 0;
    --server_state.conversation_count;
}

// A client that left while other conversations were open had its terminate refused, and its
// conversation would hold the slot and the topic for the server's lifetime: nobody can end it,
// and an initiate for its topic would be answered to a window that is gone. Such slots are
// given back before an initiate is handled; conversations of clients still there are untouched.
void ReclaimDepartedSlots() {
    for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot) {
        // A slot whose request still waits (an initiate can arrive in the middle of the wait)
        // is left for a later initiate: its handler has not finished with it.
        if (server_state.waiting & (1u << slot)) continue;
        if (Slots().server_window[slot] != 0 && !IsWindow(Slots().client_window[slot]))
            ReleaseSlot(slot);
    }
}

int16_t LowestFreeSlot() {
    for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot)
        if (Slots().server_window[slot] == 0) return slot;
    return -1;
}

}  // namespace

int16_t InitiateConversation(HWND frame_window, HWND client_window, ATOM application_atom,
                             ATOM topic_atom) {
    ServerState& s = server_state;
    s.initiate_application_atom = application_atom;
    s.initiate_topic_atom = topic_atom;

    char application[APPLICATION_NAME_SIZE];
    if (GlobalGetAtomName(application_atom, application, APPLICATION_NAME_SIZE) == 0)
        return LoadServerMessage(MSG_NO_APPLICATION_NAME);
    // Case-sensitive: the atom keeps its first creator's spelling, so clients create it in
    // capitals.
    if (lstrcmp(application, s.application_name) != 0)
        return LoadServerMessage(MSG_APPLICATION_NOT_SERVICED);

    ReclaimDepartedSlots();
    const int16_t existing = FindSlotByTopic(topic_atom);
    if (existing >= 0) {
        // One conversation per topic: the answer names the existing conversation and goes to
        // the client that holds it.
        SendMessage(Slots().client_window[existing], WM_DDE_ACK, Slots().server_window[existing],
                    MAKELPARAM(application_atom, topic_atom));
        return existing;
    }

    const int16_t slot = LowestFreeSlot();
    if (slot < 0) {
        // Five conversations are open: the initiate is declined the DDE way, by not answering,
        // and the open conversations are left as they are. A topic without a name keeps the
        // look-up's text, as it would have with a slot free.
        if (existing == message_code(MSG_NO_TOPIC_NAME)) return existing;
        char topic[TOPIC_NAME_SIZE];
        GlobalGetAtomName(topic_atom, topic, TOPIC_NAME_SIZE);
        return SetOutputText(TEXT_NO_FREE_CONVERSATION.code, TEXT_NO_FREE_CONVERSATION.text, topic);
    }
    ++s.conversation_count;

    const HWND window =
        CreateWindow(CONVERSATION_CLASS, "", WS_CHILD, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                     CW_USEDEFAULT, frame_window, 0, s.instance, nullptr);
    Slots().server_window[slot] = window;
    if (window == 0) {
        --s.conversation_count;
        return LoadServerMessage(MSG_COULD_NOT_CREATE_WINDOW);
    }
    if (GlobalGetAtomName(topic_atom, Slots().topic_name[slot], TOPIC_NAME_SIZE) == 0) {
        Slots().topic_name[slot][0] = 0;
        DestroyWindow(window);
        Slots().server_window[slot] = 0;
        --s.conversation_count;
        return LoadServerMessage(MSG_NO_TOPIC_NAME);
    }
    Slots().client_window[slot] = client_window;
    // Commands that followed a CloseFile or CloseIndex in the execute that freed this slot may
    // have set its positions; a new conversation starts with none, as if it were the first.
    ResetWorkState(slot);
    // The answer carries the initiate's own atoms: the server adds none of its own.
    SendMessage(client_window, WM_DDE_ACK, window, MAKELPARAM(application_atom, topic_atom));
    return slot;
}

int16_t FindSlotByTopic(ATOM topic_atom) {
    char topic[TOPIC_NAME_SIZE];
    if (GlobalGetAtomName(topic_atom, topic, TOPIC_NAME_SIZE) == 0)
        return LoadServerMessage(MSG_NO_TOPIC_NAME);
    for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot)
        if (lstrcmp(topic, Slots().topic_name[slot]) == 0) return slot;
    // Every initiate for a new topic comes through here, so a new conversation always leaves
    // this text behind.
    return LoadServerMessage(MSG_TOPIC_NOT_ACTIVE);
}

int16_t FindSlotByWindow(HWND window) {
    for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot)
        if (window != 0 && Slots().server_window[slot] == window) return slot;
    return LoadServerMessage(MSG_INVALID_TOPIC_WINDOW);
}

int16_t EndConversation(int16_t slot, int16_t result) {
    ServerState& s = server_state;
    s.conversation_ended = true;
    if (slot < 0 || slot >= CONVERSATION_SLOTS || Slots().server_window[slot] == 0)
        return LoadServerMessage(MSG_NO_SERVER_WINDOW);
    // The client learns of the end from this acknowledgement; no WM_DDE_TERMINATE follows.
    SendAck(slot, Slots().commands_handle[slot], result >= 0, false);
    ReleaseSlot(slot);
    return slot;
}

namespace {

// Conversations other than `slot` whose client is still there. A slot whose client has gone
// (its terminate refused while others were open) has nobody left who could end it, so it does
// not keep the server from ending.
int OtherLiveConversations(int16_t slot) {
    int live = 0;
    for (int16_t other = 0; other < CONVERSATION_SLOTS; ++other)
        if (other != slot && Slots().server_window[other] != 0 &&
            IsWindow(Slots().client_window[other]))
            ++live;
    return live;
}

}  // namespace

void TerminateConversation(HWND window) {
    const int16_t slot = FindSlotByWindow(window);
    if (slot < 0) return;
    if (OtherLiveConversations(slot) > 0) {
        // Other clients still talk to the server: it stays, and so does this conversation.
        SendAck(slot, 0, false, false);
        LoadServerMessage(MSG_KILL_ACTIVE_SERVER);
        return;
    }
    // What departed clients' slots still hold goes before the program ends.
    ReclaimDepartedSlots();
    PostToClient(slot, WM_DDE_TERMINATE, 0, 0);
    if (server_state.keep_running) {
        // Kept running as a service: the last conversation ends alone, the program stays.
        ReleaseSlot(slot);
        return;
    }
    DestroyWindow(server_state.frame_window);
}
