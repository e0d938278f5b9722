// The DDE spy: with MORVA_TRACE=1 every DDE message that crosses one of the program's windows is
// written on stderr, decoded, one line each (docs/protocol.md).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "platform/win16/win16.h"

namespace gateway {

// One line for the message (no newline): how it went, its name, the sending window (wParam) and
// the receiving one, and lParam decoded for that message: status word, atom names, block text.
// An acknowledgement that answers an initiate carries the application and topic atoms.
std::string DescribeDdeMessage(const win16::SpyRecord& record, bool initiate_answer = false);

// Installs the spy. `traced` tells which windows are the program's own (the gateway's client
// windows are not); a message is written when it reaches or comes from one of them, as
// `<ms> ms dde "<topic>": <description>`: the time on the system's clock (from the program's
// start) and the conversation's topic (none for a message of no known conversation). A
// `source` goes between the two (`<ms> ms <source> dde ...`): which engine wrote the line when
// each client has one of its own.
void StartTrace(std::FILE* out, std::function<bool(HWND)> is_program_window,
                const std::string& source = "");
void StopTrace();

}  // namespace gateway
