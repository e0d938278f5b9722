// A scripted in-process DDE client for tests, and the server side it talks to.
//
// The client is a task of its own with one top-level window, so the server reaches it only by
// posting, as it would reach another program. It keeps the DDE rules a client must keep with
// this server: it deletes the initiate's atoms once the broadcast returns (the server answers
// with those same atoms), frees its execute block when the acknowledgement comes back, deletes
// the atom of a refused request or of a poke when it comes back, frees its poke block unless the
// server took it (release bit, positive acknowledgement), and never frees the server's reply
// blocks. It answers each WM_DDE_DATA as scripted: positive, busy, negative, any status word,
// or not at all, in the server's bit positions or in Windows' own.
//
// The server runs without its message loop: StartServer registers the classes and makes the
// frame as WinMain does, and RunServer dispatches the program task's messages until every task
// is idle. The clock is virtual, so the 3000 ms time-out takes no real time.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/win16/win16.h"

namespace dde_test {

// Status words in the server's positions and in Windows' own.
constexpr WORD POSITIVE = 0x0001;
constexpr WORD BUSY = 0x0002;
constexpr WORD NEGATIVE = 0x0000;
constexpr WORD WINDOWS_POSITIVE = 0x8000;
constexpr WORD WINDOWS_BUSY = 0x4000;

// One message the client's window received, as it was when it arrived.
struct Received {
    UINT message = 0;
    HWND sender = 0;  // wParam
    WORD low = 0;     // lParam's words
    WORD high = 0;
    std::string atom_name;  // the high word's atom, for data and for acknowledgements of items
    // WM_DDE_DATA: the block read at arrival.
    bool block_readable = false;
    WORD data_flags = 0;
    WORD data_format = 0;
    std::string text;
    DWORD block_size = 0;
    UINT block_flags = 0;  // GlobalFlags at arrival, the lock count included

    bool positive() const { return (low & POSITIVE) != 0; }
};

using Messages = std::vector<Received>;
// The first message of that kind, or null.
const Received* Find(const Messages& messages, UINT message);
int Count(const Messages& messages, UINT message);

class Client {
  public:
    explicit Client(const char* name = "client");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    HTASK task() const { return task_; }
    HWND window() const { return window_; }
    HWND server() const { return server_; }
    // Talk to another window than the one the initiate gave (e.g. a stale one).
    void set_server(HWND window) { server_ = window; }
    // Whether each call runs the server until idle before it returns (the default). Off, calls
    // only post, for clients that run inside the program's own message loop; their answers
    // then show in received().
    void set_run_server(bool run) { run_server_ = run; }

    // Broadcasts WM_DDE_INITIATE with atoms of these names (null: atom 0) and gives the number
    // of acknowledgements this window received during the broadcast; the first one's sender
    // becomes server().
    int Initiate(const char* application, const char* topic);

    // Each transaction posts to server(), runs the server until idle and gives what this window
    // received meanwhile. A post that fails gives nothing (and frees what it made).
    Messages Execute(const char* text);
    Messages Request(const char* item, WORD format = CF_TEXT);
    Messages Poke(const char* item, const char* value, WORD flags = 0, WORD format = CF_TEXT);
    Messages Terminate();
    // Any message with these lParam words; the client keeps no record of what they stand for.
    Messages Post(UINT message, WORD low, WORD high);
    // An execute or poke whose block the test made itself (it stays the test's).
    Messages ExecuteBlock(HGLOBAL block);
    Messages PokeBlock(const char* item, HGLOBAL block);

    // Answers to WM_DDE_DATA: these first, one for each arrival, then the default. nullopt
    // leaves the data unanswered.
    void AnswerData(std::initializer_list<std::optional<WORD>> statuses);
    void SetDefaultAnswer(std::optional<WORD> status) { default_answer_ = status; }
    // The default positive answer in Windows' bit position (0x8000).
    void UseWindowsBits() { default_answer_ = WINDOWS_POSITIVE; }
    // A late acknowledgement of the last data received, with its atom.
    Messages AcknowledgeLastData(WORD status);

    const Messages& received() const { return received_; }
    int data_received() const { return Count(received_, WM_DDE_DATA); }

  private:
    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    Messages Since(size_t mark) const;
    Messages PostAndRun(UINT message, LPARAM lParam);

    struct Pending {
        UINT message;
        WORD handle_or_atom;
        HGLOBAL block;  // poke block
        WORD flags;     // poke flags
    };

    HTASK task_ = 0;
    HWND window_ = 0;
    HWND server_ = 0;
    bool initiating_ = false;
    bool run_server_ = true;
    int initiate_acks_ = 0;
    std::vector<Pending> pending_;
    std::deque<std::optional<WORD>> answers_;
    std::optional<WORD> default_answer_ = POSITIVE;
    ATOM last_data_atom_ = 0;
    HWND last_data_sender_ = 0;
    Messages received_;
};

// The server without its message loop: classes, frame, cleared tables, virtual clock.
HWND StartServer();
// Dispatches the program task's messages until no task has anything left to do. Gives true
// when the program asked to quit (its frame was destroyed).
bool RunServer();
// The exit code of the WM_QUIT the program posted since StartServer, if it did.
std::optional<int> QuitCode();

// Starts everything afresh with the server up, and at the end checks that the atoms and
// global blocks live at the start are all that live.
class DdeTest : public ::testing::Test {
  protected:
    // The system starts afresh here, before the members of a derived fixture (its clients) are
    // made, so that those belong to the new system.
    DdeTest();
    void SetUp() override;
    void TearDown() override;

    HWND frame_ = 0;
    int atoms_at_start_ = 0;
    int blocks_at_start_ = 0;
};

}  // namespace dde_test
