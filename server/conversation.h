// Conversations: the five slots, opening a conversation at an initiate, the look-ups every DDE
// message goes through, and the two ways a conversation ends.
//
// The server's program-wide values live in one record, server_state: the frame's, the
// conversation slots' and the DDE transactions' (server/dde.h).
#pragma once

#include <cstdint>

#include "commands/commands.h"
#include "platform/win16/types.h"

constexpr int TOPIC_NAME_SIZE = 261;        // 260 characters and the NUL
constexpr int APPLICATION_NAME_SIZE = 261;  // 260 characters and the NUL

// The five ConversationSlot records as parallel tables indexed by slot number (0 to 4). A slot
// is free when its server_window is 0. Each slot's WorkState is in work_state (commands.h).
struct ConversationSlots {
    HWND server_window[CONVERSATION_SLOTS];                // the conversation's DDE_SERVER window
    HWND client_window[CONVERSATION_SLOTS];                // where every reply is posted
    char topic_name[CONVERSATION_SLOTS][TOPIC_NAME_SIZE];  // empty when free
    ATOM item_atom[CONVERSATION_SLOTS];                    // of the last request or poke
    HGLOBAL commands_handle[CONVERSATION_SLOTS];           // the client's execute block being run
    WORD last_posted[CONVERSATION_SLOTS];                  // DDE message last posted to the client
    WORD data_format[CONVERSATION_SLOTS];                  // clipboard format of the last request
    HGLOBAL data_handle[CONVERSATION_SLOTS];               // block of the last reply; the server's
};

struct ServerState {
    // The frame (server/server.h).
    HINSTANCE instance;
    HWND frame_window;  // destroying it ends the program
    bool keep_running;  // set by the entry before WinMain: the last terminate leaves it running
    char application_name[APPLICATION_NAME_SIZE];

    // Conversations.
    ConversationSlots slots;
    int16_t conversation_count;
    bool conversation_ended;         // set by EndConversation: the execute is acknowledged already
    ATOM initiate_application_atom;  // of the initiate being handled
    ATOM initiate_topic_atom;

    // Transactions (server/dde.h).
    WORD ack_status;     // bits 0 and 1 set by SendAck, the rest as the last client sent them
    int16_t ack_result;  // the acknowledgement handler's verdict for PostToClient
    WORD send_attempt;   // PostToClient's current attempt: 1 to 5, 6 after a fifth busy
    WORD data_flags;     // first word of every reply block; a poke's flags word replaces it
    uint8_t waiting;     // bit n set while slot n waits for the acknowledgement of its reply
};
extern ServerState server_state;

// WM_DDE_INITIATE at the frame. Answers with WM_DDE_ACK, sent to the client, for the server's
// own application name and any topic: for a topic already in use the existing conversation's
// window is given (to that conversation's client), else a new slot and window are made. Gives
// the slot, or the failure code (its text in output_text; no answer is sent).
int16_t InitiateConversation(HWND frame_window, HWND client_window, ATOM application_atom,
                             ATOM topic_atom);

// The slot whose topic is the atom's name (case-sensitive), or 63533 / 63535 with the text.
int16_t FindSlotByTopic(ATOM topic_atom);

// The slot whose conversation window this is, or 63536 with the text.
int16_t FindSlotByWindow(HWND window);

// Ends the conversation of `slot` while an execute runs (CloseFile, CloseIndex): acknowledges
// the execute with `result`, frees the slot and destroys its window. Gives the slot number, or
// the failure code when the slot has no window.
int16_t EndConversation(int16_t slot, int16_t result);

// WM_DDE_TERMINATE at a conversation window: refused while other conversations whose clients are
// still there are open; the last live one's terminate is answered and ends the program, or only
// its conversation when keep_running is set.
void TerminateConversation(HWND window);
