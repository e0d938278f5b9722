// DDE transactions at the conversation windows, and the server's wire format.
//
// The server's dialect of DDE keeps the flag bits at the low end of the status and flags words
// (Windows' own definitions put them at the high end: fAck 0x8000, fBusy 0x4000, fRelease
// 0x2000, fResponse 0x1000). Clients must use these positions.
#pragma once

#include <cstdint>

#include "platform/win16/windows.h"

// Status word of WM_DDE_ACK (low word of lParam), both ways.
constexpr WORD ACK_POSITIVE = 0x0001;
constexpr WORD ACK_BUSY = 0x0002;

// data_flags, the first word of a reply block.
constexpr WORD DATA_ACK_REQUESTED = 0x0001;
constexpr WORD DATA_RELEASE = 0x0004;  // set: the receiver frees the block
constexpr WORD DATA_RESPONSE = 0x0008;
constexpr WORD INITIAL_DATA_FLAGS = DATA_ACK_REQUESTED | DATA_RESPONSE;  // 0x0009

// Reply block (WM_DDE_DATA), GMEM_MOVEABLE | GMEM_DDESHARE: flags word, clipboard format word,
// then the reply text and its NUL. Poke blocks have the same layout; execute blocks hold the
// execute text alone. Words are little-endian, as on the machines DDE began on.
constexpr int DATA_FLAGS_OFFSET = 0;
constexpr int DATA_FORMAT_OFFSET = 2;
constexpr int DATA_TEXT_OFFSET = 4;
constexpr int DATA_TEXT_LIMIT = 255;
constexpr DWORD DATA_BLOCK_SIZE = 261;

// The acknowledgement wait of a reply.
constexpr UINT ACK_TIMER = 1;
constexpr UINT ACK_TIMEOUT_MS = 3000;
constexpr int SEND_ATTEMPTS = 5;

inline WORD ReadBlockWord(const void* block, int offset) {
    const auto* bytes = static_cast<const uint8_t*>(block) + offset;
    return static_cast<WORD>(bytes[0] | (bytes[1] << 8));
}
inline void WriteBlockWord(void* block, int offset, WORD value) {
    auto* bytes = static_cast<uint8_t*>(block) + offset;
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

// Posts WM_DDE_ACK, WM_DDE_DATA or WM_DDE_TERMINATE to the slot's client, as the slot's window,
// up to five times; for data it waits for the acknowledgement (3000 ms each time) and posts
// again while the client answers busy. Gives the slot number when done, else the failure code
// with its text in output_text.
int16_t PostToClient(int16_t slot, UINT message, WORD low, WORD high);
int16_t SendAck(int16_t slot, WORD atom_or_handle, bool positive, bool busy);
int16_t SendData(int16_t slot, HGLOBAL block, ATOM item_atom);

// The window procedure of every conversation window (class DDE_SERVER).
LRESULT DDEWNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
