// Inside the Windows implementation: the numbers the program knows the system's windows and
// memory blocks by, and what the program's windows are doing. See platform/win32/win32.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/win16/win16.h"
#include "platform/win32/host.h"

namespace win32 {

// 16-bit numbers for the system's handles, one space per kind: a number is given out again only
// after the whole space has been gone through, so a stale one is not soon taken for another.
template <typename Real>
class Numbers {
  public:
    Numbers(uint16_t first, uint16_t last) : first_(first), last_(last), next_(first) {}
    uint16_t of(Real real, bool make) {
        if (real == Real{}) return 0;
        const auto known = numbers_.find(real);
        if (known != numbers_.end()) return known->second;
        if (!make) return 0;
        for (uint32_t i = 0; i <= static_cast<uint32_t>(last_ - first_); ++i) {
            const uint16_t n = next_;
            next_ = n == last_ ? first_ : static_cast<uint16_t>(n + 1);
            if (reals_.count(n) == 0) {
                reals_[n] = real;
                numbers_[real] = n;
                return n;
            }
        }
        return 0;
    }
    Real real(uint16_t number) const {
        const auto known = reals_.find(number);
        return known != reals_.end() ? known->second : Real{};
    }
    void forget(uint16_t number) {
        const auto known = reals_.find(number);
        if (known == reals_.end()) return;
        numbers_.erase(known->second);
        reals_.erase(known);
    }
    size_t size() const { return reals_.size(); }
    template <typename F>
    void forget_if(F pred) {
        for (auto it = reals_.begin(); it != reals_.end();) {
            if (pred(it->first, it->second)) {
                numbers_.erase(it->second);
                it = reals_.erase(it);
            } else {
                ++it;
            }
        }
    }

  private:
    uint16_t first_, last_, next_;
    std::map<uint16_t, Real> reals_;
    std::map<Real, uint16_t> numbers_;
};

struct Block {
    bool borrowed = false;   // a client's block, known while the message that brought it is handled
    bool wire_order = false; // its flags word is in Win32's bit order (while it travels)
};

// The message the system gave, while the program's window procedure handles it: DefWindowProc
// passes that on, with parameters the program's narrower view may have cut.
struct Delivery {
    HWND window;
    UINT message;
    bool from_system;
    host::Message real;
};

struct SystemState {
    // Blocks stay below the atoms (0xC000 up), so that the high word of an acknowledgement says
    // by its value whether it is an item atom or an execute block.
    Numbers<host::Window> windows{0x0100, 0xFFFE};
    Numbers<host::Memory> blocks{0x0100, 0xBFFF};
    std::map<HGLOBAL, Block> block_state;
    std::map<std::string, WNDPROC> class_procedures;  // by class name in capitals
    std::map<std::string, WNDCLASS> class_descriptions;
    std::map<HWND, WNDPROC> procedures;               // the program's own windows
    std::map<std::pair<HWND, UINT>, TIMERPROC> timers;
    std::vector<Delivery> deliveries;
    host::Message last_taken{};  // by GetMessage or PeekMessage, for DispatchMessage
    MSG last_taken_view{};
    host::Lparam default_result = 0;  // of the last DefWindowProc that passed a message on
    bool default_result_valid = false;
    std::function<void(const win16::SpyRecord&)> spy;
    int alloc_failure_after = -1;
    uint64_t start_ms = 0;
    std::string start_note;
    bool start_line_written = true;
};

SystemState& System();

// The 16-bit view of a message the system gave one of the program's windows; the DDE messages
// unpacked, their handles numbered and their flag words in the program's bit order. `remove`:
// the message is taken, so that what it carries passes to the program (a packed lParam is
// freed, a client's block is numbered for the time it is handled).
// `posted`: it came through the queue (a sent WM_DDE_ACK answers an initiate and is not packed).
MSG Translate(const host::Message& real, bool remove, bool posted);
// Clients' blocks are known by their numbers while the message that brought them is handled.
void ReleaseBorrowed();
// Calls the program's procedure of the window, with what DefWindowProc needs to pass on.
LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const host::Message* real);
WNDPROC ProcedureOf(HWND window);
host::Window RealWindow(HWND window);
HWND WindowNumber(host::Window window);

// The program's DDE words hold their flag bits in the reverse order of Win32's.
inline WORD ReverseBits(WORD value) {
    WORD out = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (value & (1u << bit)) out = static_cast<WORD>(out | (1u << (15 - bit)));
    return out;
}

}  // namespace win32
