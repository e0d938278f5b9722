// The DDE spy's decoder. The status and flags words are shown raw: the server's dialect keeps
// its bits at the low end, clients may use Windows' own, and the spy is there to see which.
#include "platform/gateway/trace.h"

#include <cstdint>
#include <map>

namespace gateway {

namespace {

struct MessageName {
    UINT message;
    const char* name;
};
const MessageName DDE_NAMES[] = {
    {WM_DDE_INITIATE, "WM_DDE_INITIATE"}, {WM_DDE_TERMINATE, "WM_DDE_TERMINATE"},
    {WM_DDE_ADVISE, "WM_DDE_ADVISE"},     {WM_DDE_UNADVISE, "WM_DDE_UNADVISE"},
    {WM_DDE_ACK, "WM_DDE_ACK"},           {WM_DDE_DATA, "WM_DDE_DATA"},
    {WM_DDE_REQUEST, "WM_DDE_REQUEST"},   {WM_DDE_POKE, "WM_DDE_POKE"},
    {WM_DDE_EXECUTE, "WM_DDE_EXECUTE"},
};

std::string Hex(unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%04X", value & 0xFFFF);
    return buffer;
}

// Printable bytes as they are, the rest escaped, so one message stays one line.
std::string Quoted(const char* bytes, size_t size) {
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out + "\"";
}

std::string AtomName(ATOM atom) {
    if (atom == 0) return "0";
    char name[256];
    const UINT n = GlobalGetAtomName(atom, name, sizeof name);
    if (n == 0) return Hex(atom) + " (no atom)";
    return Quoted(name, n);
}

// The block's text behind `offset`, up to its NUL or its end.
std::string BlockText(HGLOBAL block, DWORD offset) {
    const DWORD size = GlobalSize(block);
    const char* bytes = static_cast<const char*>(GlobalLock(block));
    if (bytes == nullptr) return Hex(block) + " (no block)";
    size_t n = 0;
    while (offset + n < size && bytes[offset + n] != 0) ++n;
    std::string text = offset <= size ? Quoted(bytes + offset, n) : "\"\"";
    GlobalUnlock(block);
    return text;
}

// flags and format words of a data, poke or advise block.
std::string BlockHeader(HGLOBAL block) {
    const DWORD size = GlobalSize(block);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    if (bytes == nullptr) return "block " + Hex(block) + " (no block)";
    std::string text;
    if (size >= 4) {
        text = "flags " + Hex(bytes[0] | (bytes[1] << 8)) + " format " +
               std::to_string(bytes[2] | (bytes[3] << 8));
    } else {
        text = "block " + Hex(block) + " of " + std::to_string(size) + " bytes";
    }
    GlobalUnlock(block);
    return text;
}

// What the high word of a posted acknowledgement stands for: nothing, an item atom or the
// block of an execute.
std::string AckSubject(WORD high) {
    if (high == 0) return "";
    char name[256];
    if (high >= 0xC000 && GlobalGetAtomName(high, name, sizeof name) != 0)
        return " item " + AtomName(high);
    // The parser has consumed the execute text by now; the handle tells which execute it was.
    if (GlobalSize(high) != 0) return " execute block " + Hex(high);
    return " high " + Hex(high);
}

struct TraceState {
    std::function<bool(HWND)> program_window;
    std::FILE* out = nullptr;
    std::string source;  // " client 3 (pid 4242)", or empty
    // The topic of each conversation window, learnt from the answer to its initiate.
    std::map<HWND, std::string> topics;
};
TraceState trace;

// The topic a message belongs to, quoted, or empty when it is of no known conversation.
std::string TopicOf(const win16::SpyRecord& r, bool initiate_answer) {
    const WORD high = HIWORD(static_cast<DWORD>(r.lParam));
    if (r.message == WM_DDE_INITIATE) return AtomName(high);
    if (initiate_answer) {
        // Windows come and go; forget those that are gone before a new one is named.
        std::erase_if(trace.topics, [](const auto& entry) { return !IsWindow(entry.first); });
        return trace.topics[r.wParam] = AtomName(high);
    }
    for (const HWND window : {r.window, static_cast<HWND>(r.wParam)}) {
        const auto known = trace.topics.find(window);
        if (known != trace.topics.end()) return known->second;
    }
    return "";
}

}  // namespace

std::string DescribeDdeMessage(const win16::SpyRecord& r, bool initiate_answer) {
    const char* name = "WM_DDE_?";
    for (const MessageName& m : DDE_NAMES)
        if (m.message == r.message) name = m.name;
    const WORD low = LOWORD(static_cast<DWORD>(r.lParam));
    const WORD high = HIWORD(static_cast<DWORD>(r.lParam));
    std::string line = std::string(r.sent ? "send " : "post ") + name + " " + Hex(r.wParam) +
                       " -> " + Hex(r.window);
    switch (r.message) {
        case WM_DDE_INITIATE:
            line += " application " + AtomName(low) + " topic " + AtomName(high);
            break;
        case WM_DDE_ACK:
            if (initiate_answer)
                line += " application " + AtomName(low) + " topic " + AtomName(high);
            else
                line += " status " + Hex(low) + AckSubject(high);
            break;
        case WM_DDE_DATA:
            line +=
                " " + BlockHeader(low) + " item " + AtomName(high) + " text " + BlockText(low, 4);
            break;
        case WM_DDE_REQUEST:
        case WM_DDE_UNADVISE:
            line += " format " + std::to_string(low) + " item " + AtomName(high);
            break;
        case WM_DDE_POKE:
            line +=
                " " + BlockHeader(low) + " item " + AtomName(high) + " text " + BlockText(low, 4);
            break;
        case WM_DDE_ADVISE:
            line += " " + BlockHeader(low) + " item " + AtomName(high);
            break;
        case WM_DDE_EXECUTE:
            line += " text " + BlockText(high, 0);
            break;
        case WM_DDE_TERMINATE:
            break;
        default:
            line += " lParam " + Hex(low) + " " + Hex(high);
            break;
    }
    if (!r.delivered) line += " (failed)";
    return line;
}

void StartTrace(std::FILE* out, std::function<bool(HWND)> is_program_window,
                const std::string& source) {
    trace.out = out;
    trace.source = source.empty() ? "" : " " + source;
    trace.program_window = std::move(is_program_window);
    win16::SetMessageSpy([](const win16::SpyRecord& r) {
        if (r.message < WM_DDE_FIRST || r.message > WM_DDE_LAST) return;
        if (!trace.program_window(r.window) && !trace.program_window(r.wParam)) return;
        // The server answers an initiate by sending to the client; it sends itself the
        // acknowledgements its data wait takes off the queue.
        const bool initiate_answer =
            r.sent && r.message == WM_DDE_ACK && !trace.program_window(r.window);
        // Milliseconds since the program started, on the system's own clock.
        const std::string topic = TopicOf(r, initiate_answer);
        std::fprintf(trace.out, "%lu ms%s dde%s%s: %s\n",
                     static_cast<unsigned long>(GetTickCount()), trace.source.c_str(),
                     topic.empty() ? "" : " ", topic.c_str(),
                     DescribeDdeMessage(r, initiate_answer).c_str());
        std::fflush(trace.out);
    });
}

void StopTrace() {
    win16::SetMessageSpy(nullptr);
    trace = TraceState{};
}

}  // namespace gateway
