// Messages on Win32: sending, posting and taking them, timers, and the DDE messages packed as
// Win32 has them (PackDDElParam), with handles numbered and flag words in the program's order.
#include <algorithm>
#include <cstdio>

#include "platform/win32/system.h"

namespace win32 {

namespace {

bool IsDde(UINT message) {
    return message >= WM_DDE_FIRST && message <= WM_DDE_LAST;
}

void Spy(bool sent, bool delivered, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SystemState& s = System();
    if (s.spy) s.spy(win16::SpyRecord{sent, delivered, window, message, wParam, lParam});
}

// Turns the flags word at the start of a data, poke or advise block around, once each way.
void PutInOrder(HGLOBAL block, bool wire) {
    SystemState& s = System();
    const host::Memory real = s.blocks.real(block);
    if (real == nullptr) return;
    Block& state = s.block_state[block];
    if (state.wire_order == wire) return;
    if (host::size_of(real) >= 2) {
        auto* bytes = static_cast<uint8_t*>(host::lock(real));
        if (bytes != nullptr) {
            const WORD reversed = ReverseBits(static_cast<WORD>(bytes[0] | (bytes[1] << 8)));
            bytes[0] = static_cast<uint8_t>(reversed & 0xFF);
            bytes[1] = static_cast<uint8_t>(reversed >> 8);
            host::unlock(real);
        }
    }
    state.wire_order = wire;
}

// The number of a block that came with a message: one of the program's own, or a client's.
HGLOBAL BlockNumber(host::Memory real, bool from_outside) {
    SystemState& s = System();
    if (real == nullptr) return 0;
    const HGLOBAL known = s.blocks.of(real, false);
    if (known != 0) return known;
    const HGLOBAL n = s.blocks.of(real, true);
    if (n != 0) s.block_state[n] = Block{true, from_outside};
    return n;
}

struct Outgoing {
    host::Wparam wparam = 0;
    host::Lparam lparam = 0;
    bool packed = false;
    bool ok = true;
};

Outgoing Prepare(UINT message, WPARAM wParam, LPARAM lParam, bool posted) {
    SystemState& s = System();
    Outgoing out;
    const auto whole = static_cast<host::Lparam>(static_cast<uint32_t>(lParam));
    if (!IsDde(message)) {
        out.wparam = wParam;
        out.lparam = whole;
        return out;
    }
    out.wparam = reinterpret_cast<host::Wparam>(RealWindow(static_cast<HWND>(wParam)));
    const WORD low = LOWORD(static_cast<DWORD>(lParam));
    const WORD high = HIWORD(static_cast<DWORD>(lParam));
    switch (message) {
        case WM_DDE_ACK: {
            if (!posted) {  // the answer to an initiate: the two atoms, not packed
                out.lparam = whole;
                break;
            }
            // The high word is an item atom, or the block of the execute acknowledged.
            const host::Memory block = high < 0xC000 ? s.blocks.real(high) : nullptr;
            const uintptr_t subject =
                block != nullptr ? reinterpret_cast<uintptr_t>(block) : uintptr_t{high};
            out.lparam = host::pack_dde(message, ReverseBits(low), subject);
            out.packed = true;
            break;
        }
        case WM_DDE_DATA:
        case WM_DDE_POKE:
        case WM_DDE_ADVISE: {
            const host::Memory block = s.blocks.real(low);
            if (low != 0 && block == nullptr) {
                out.ok = false;
                break;
            }
            if (block != nullptr) PutInOrder(low, true);
            out.lparam = host::pack_dde(message, reinterpret_cast<uintptr_t>(block), high);
            out.packed = true;
            break;
        }
        case WM_DDE_EXECUTE:
            out.lparam = reinterpret_cast<host::Lparam>(s.blocks.real(high));
            break;
        case WM_DDE_TERMINATE:
            out.lparam = 0;
            break;
        default:  // initiate, request, unadvise: two words
            out.lparam = whole;
            break;
    }
    if (out.packed && out.lparam == 0) out.ok = false;
    return out;
}

// A message the program takes: the window it waits on keeps its transactions queued.
bool Take(host::Message* real, HWND window, UINT first, UINT last, bool remove) {
    const host::Window w = RealWindow(window);
    if (window != 0 && w == nullptr) return false;
    if (window == 0) return host::peek_message(real, nullptr, first, last, remove);
    const uint32_t lo = first == 0 && last == 0 ? 0 : first;
    const uint32_t hi = first == 0 && last == 0 ? 0xFFFFFFFFu : last;
    // Below and above the three transaction messages.
    if (lo < WM_DDE_REQUEST &&
        host::peek_message(real, w, lo, std::min<uint32_t>(hi, WM_DDE_REQUEST - 1), remove))
        return true;
    if (hi > WM_DDE_EXECUTE &&
        host::peek_message(real, w, std::max<uint32_t>(lo, WM_DDE_EXECUTE + 1), hi, remove))
        return true;
    return false;
}

// While the program waits on one window for an acknowledgement, a transaction of its client
// stays queued for the message loop (handled inside the wait, each would go one level deeper
// than the one before). Its arrival says the client has gone on without acknowledging, so it
// ends the wait as the window's timer would: gives the number of that timer, 0 when there is no
// transaction queued or no timer set.
UINT ClientWentOn(HWND window) {
    SystemState& s = System();
    const auto timer = std::find_if(s.timers.begin(), s.timers.end(),
                                    [window](const auto& t) { return t.first.first == window; });
    if (timer == s.timers.end()) return 0;
    host::Message queued;
    if (!host::peek_message(&queued, RealWindow(window), WM_DDE_REQUEST, WM_DDE_EXECUTE, false))
        return 0;
    return timer->first.second;
}

}  // namespace

void ReleaseBorrowed() {
    SystemState& s = System();
    for (auto it = s.block_state.begin(); it != s.block_state.end();) {
        if (it->second.borrowed) {
            s.blocks.forget(it->first);
            it = s.block_state.erase(it);
        } else {
            ++it;
        }
    }
}

MSG Translate(const host::Message& real, bool remove, bool posted) {
    MSG view{};
    view.hwnd = WindowNumber(real.window);
    view.message = static_cast<UINT>(real.message);
    view.time = real.time;
    view.pt = POINT{static_cast<int16_t>(real.x), static_cast<int16_t>(real.y)};
    view.wParam = static_cast<WPARAM>(real.wparam);
    view.lParam = static_cast<LPARAM>(static_cast<uint32_t>(real.lparam));
    if (real.message == 0x0001 /* WM_CREATE */ || real.message == WM_TIMER) view.lParam = 0;
    if (!IsDde(view.message) || real.message > 0xFFFF) return view;

    view.wParam = WindowNumber(reinterpret_cast<host::Window>(real.wparam));
    uintptr_t low = 0, high = 0;
    switch (view.message) {
        case WM_DDE_ACK:
            if (!posted) break;
            host::unpack_dde(real.message, real.lparam, &low, &high);
            if (remove) host::free_dde(real.message, real.lparam);
            if (high > 0xFFFF) high = BlockNumber(reinterpret_cast<host::Memory>(high), true);
            view.lParam = MAKELPARAM(ReverseBits(static_cast<WORD>(low)), static_cast<WORD>(high));
            break;
        case WM_DDE_DATA:
        case WM_DDE_POKE:
        case WM_DDE_ADVISE: {
            host::unpack_dde(real.message, real.lparam, &low, &high);
            if (remove) host::free_dde(real.message, real.lparam);
            const HGLOBAL block = BlockNumber(reinterpret_cast<host::Memory>(low), true);
            if (remove) PutInOrder(block, false);
            view.lParam = MAKELPARAM(block, static_cast<WORD>(high));
            break;
        }
        case WM_DDE_EXECUTE:
            view.lParam = MAKELPARAM(0, BlockNumber(reinterpret_cast<host::Memory>(real.lparam), true));
            break;
        default:
            break;
    }
    if (remove) Spy(!posted, true, view.hwnd, view.message, view.wParam, view.lParam);
    return view;
}

}  // namespace win32

using namespace win32;

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SystemState& s = System();
    if (window != HWND_BROADCAST && s.procedures.count(window) + (ProcedureOf(window) != nullptr) > 0) {
        Spy(true, true, window, message, wParam, lParam);
        return Deliver(window, message, wParam, lParam, nullptr);
    }
    const host::Window real = RealWindow(window);
    if (real == nullptr || (window != HWND_BROADCAST && !host::is_window(real))) {
        Spy(true, false, window, message, wParam, lParam);
        return 0;
    }
    // The spy sees the message as the program sent it, before the receiver can delete its atoms.
    Spy(true, true, window, message, wParam, lParam);
    Outgoing out = Prepare(message, wParam, lParam, false);
    if (message == WM_DDE_ACK) {
        // The answer to an initiate: Win32's receiver deletes its atoms, so it gets a reference
        // of each, the atoms themselves the initiate's.
        for (const ATOM atom : {LOWORD(static_cast<DWORD>(lParam)), HIWORD(static_cast<DWORD>(lParam))}) {
            char name[256];
            if (GlobalGetAtomName(atom, name, sizeof name) != 0) GlobalAddAtom(name);
        }
    }
    const host::Lparam r = host::send(real, message, out.wparam, out.lparam);
    return window == HWND_BROADCAST ? 0 : static_cast<LRESULT>(r);
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const host::Window real = RealWindow(window);
    // The spy sees the message as the program posts it: its block still in the program's order,
    // its atoms not yet deleted by a receiver that has taken it. A post that then fails is
    // written again, as failed.
    const bool alive = real != nullptr && host::is_window(real);
    Spy(false, alive, window, message, wParam, lParam);
    if (real == nullptr) return FALSE;
    const Outgoing out = Prepare(message, wParam, lParam, true);
    const bool posted = out.ok && host::post(real, message, out.wparam, out.lparam);
    if (!posted && out.packed && out.lparam != 0) host::free_dde(message, out.lparam);
    if (!posted && alive) Spy(false, false, window, message, wParam, lParam);
    return posted ? TRUE : FALSE;
}

BOOL GetMessage(MSG* message, HWND window, UINT first, UINT last) {
    SystemState& s = System();
    host::Message real;
    const int r = host::get_message(&real, RealWindow(window), first, last);
    if (r <= 0) {
        *message = MSG{};
        message->message = WM_QUIT;
        message->wParam = static_cast<WPARAM>(real.wparam);
        return FALSE;
    }
    *message = Translate(real, true, true);
    s.last_taken = real;
    s.last_taken_view = *message;
    return TRUE;
}

BOOL PeekMessage(MSG* message, HWND window, UINT first, UINT last, UINT flags) {
    SystemState& s = System();
    const bool remove = (flags & PM_REMOVE) != 0;
    const auto taken = [&](const host::Message& real) {
        *message = Translate(real, remove, true);
        if (real.message == 0x0012 /* WM_QUIT */) {
            message->message = WM_QUIT;
            message->wParam = static_cast<WPARAM>(real.wparam);
        }
        if (remove) {
            s.last_taken = real;
            s.last_taken_view = *message;
        }
        return TRUE;
    };
    for (int round = 0; round < 2; ++round) {
        host::Message real;
        if (Take(&real, window, first, last, remove)) return taken(real);
        if (const UINT timer = window != 0 ? ClientWentOn(window) : 0) {
            // What the client posted before its transaction (its acknowledgement) is there by
            // now, and comes first.
            if (Take(&real, window, first, last, remove)) return taken(real);
            *message = MSG{};
            message->hwnd = window;
            message->message = WM_TIMER;
            message->wParam = static_cast<WPARAM>(timer);
            message->time = GetTickCount();
            return TRUE;
        }
        if (round == 0 && !(flags & PM_NOYIELD)) host::wait_for_input(win16::PEEK_WAIT_MS);
        if (flags & PM_NOYIELD) break;
    }
    return FALSE;
}

BOOL TranslateMessage(const MSG* message) {
    return FALSE;
}

LRESULT DispatchMessage(const MSG* message) {
    SystemState& s = System();
    if (message == nullptr) return 0;
    if (message->message == WM_TIMER) {
        const auto timer = s.timers.find({message->hwnd, message->wParam});
        if (timer != s.timers.end() && timer->second != nullptr) {
            timer->second(message->hwnd, WM_TIMER, message->wParam,
                          static_cast<DWORD>(host::tick_ms() - s.start_ms));
            return 0;
        }
    }
    if (message->hwnd == 0) return 0;
    const MSG& last = s.last_taken_view;
    const bool taken = last.hwnd == message->hwnd && last.message == message->message &&
                       last.wParam == message->wParam && last.lParam == message->lParam;
    const host::Message real = s.last_taken;
    const LRESULT r = Deliver(message->hwnd, message->message, message->wParam, message->lParam,
                              taken ? &real : nullptr);
    s.default_result_valid = false;
    return r;
}

void PostQuitMessage(int exit_code) {
    host::post_quit(exit_code);
}

BOOL SetMessageQueue(int size) {
    return size > 0 ? TRUE : FALSE;  // Win32's queues grow as they need
}

UINT SetTimer(HWND window, UINT id, UINT elapse_ms, TIMERPROC proc) {
    const host::Window real = RealWindow(window);
    if (window != 0 && real == nullptr) return 0;
    const uint32_t given = host::set_timer(real, id, elapse_ms);
    if (given == 0) return 0;
    const UINT number = window != 0 ? id : static_cast<UINT>(given);
    System().timers[{window, number}] = proc;
    return number == 0 ? 1 : number;
}

BOOL KillTimer(HWND window, UINT id) {
    const bool killed = host::kill_timer(RealWindow(window), id);
    System().timers.erase({window, id});
    return killed ? TRUE : FALSE;
}

DWORD GetTickCount() {
    return static_cast<DWORD>(host::tick_ms() - System().start_ms);
}

DWORD GetCurrentTime() {
    return GetTickCount();
}

HTASK GetCurrentTask() {
    return win16::MainTask();
}
