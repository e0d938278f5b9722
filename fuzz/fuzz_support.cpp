// The fuzz entries' scratch drive and engine reset.
#include "fuzz/fuzz_support.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/expr/e4state.h"
#include "engine/index/i4format.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"

namespace morva_fuzz {

namespace {

// Gives every fuzz input a newly started engine on a private folder mapped as drive C:, and tells
// afterwards what the engine kept. fresh_engine makes the folder on its first call, tears down the
// engine's globals through drop_engine, then runs d4init; leftovers reads the same globals once
// the files are closed. The fatal-call count starts again with each fresh_engine, while the set of
// ignored checks lasts for the whole process.
struct Scratch {
    std::string path;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = tmp && *tmp ? tmp : "/tmp";
        remove_abandoned(base);
        std::string pattern = base + "/morva-fuzz-" + std::to_string(::getpid()) + "-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern holds the real folder name afterwards.
        // The process id before it is what remove_abandoned reads in a later run.
        if (!::mkdtemp(pattern.data())) {
            std::perror("morva fuzz: mkdtemp");
            std::abort();
        }
        path = pattern;
        setenv("MORVA_DRIVES", ("C=" + path).c_str(), 1);
        dos::load_drive_map();
    }
    // A run that ends in a crash leaves its folder (with files of up to 2 GiB, sparse); the
    // next run removes those whose process is gone.
    static void remove_abandoned(const std::string& base) {
        std::error_code ec;
        // With ec passed, a base that cannot be opened gives no entries rather than an exception.
        for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("morva-fuzz-", 0) != 0) continue;
            char* end = nullptr;
            // 11 is the length of the prefix: morva-fuzz-4711-ab12cd gives 4711 and leaves end on
            // the dash.
            const long pid = std::strtol(name.c_str() + 11, &end, 10);
            // Signal 0 only asks whether the process exists. ESRCH means it does not; another
            // error, such as EPERM for another user's process, keeps the folder. Zero and negative
            // ids would address process groups, hence pid > 0.
            if (pid > 0 && *end == '-' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                std::filesystem::remove_all(e.path(), ec);
        }
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

int g_fatal_calls = 0;
std::set<std::string> g_ignored;

void record_fatal(int16_t) {
    ++g_fatal_calls;
}

// Closes every handle the engine holds and frees its tables, whatever state they are in.
void drop_engine() {
    if (g4.data_file_pool) {
        // Both lists run from their head back through prev until a negative number. The entries
        // live in the pools, so their handles and buffers go first and the pools after.
        for (int16_t n = g4.last_opened_file; n >= 0; n = d4ptr(n)->prev) {
            DataFile* f = d4ptr(n);
            if (g4.index_pool) {
                for (int16_t i = f->index_list; i >= 0; i = i4ptr(i)->prev) {
                    dos::close(i4ptr(i)->handle);
                    h4free_memory(i4ptr(i)->key_expr);
                }
            }
            h4free_memory(f->old_record);
            h4free_memory(f->fields);
            dos::close(f->handle);
        }
    }
    for (void* pool : {g4.data_file_pool, g4.index_pool, g4.block_pool}) {
        // A pool pointer points just past its PoolHeader; the allocated block starts that much
        // earlier.
        if (pool) h4free_memory(static_cast<char*>(pool) - sizeof(PoolHeader));
    }
    h4free_memory(g4.expression_buffer);
    // Whatever is left was lost by the engine; a leak check reports it before this point.
    for (void* block : g4x.live_blocks) std::free(block);
    g4x.live_blocks.clear();
    g4 = DataEngineState{};
    i4g = IndexEngineState{};
    e4g = ExprEngineState{};
    // Handles the engine lost track of.
    for (int16_t h = dos::kFirstHandle; dos::open_handle_count() > 0 && h < 4096; ++h)
        dos::close(h);
}

}  // namespace

const std::string& scratch_dir() {
    // Made on the first call and destroyed at normal exit; abort skips the destructor, so the
    // folder then stays for remove_abandoned.
    static Scratch scratch;
    return scratch.path;
}

void write_scratch(const std::string& name, const uint8_t* data, size_t size) {
    std::ofstream out(scratch_dir() + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "morva fuzz: cannot write %s\n", name.c_str());
        std::abort();
    }
}

void write_scratch(const std::string& name, const std::string& bytes) {
    write_scratch(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void fresh_engine() {
    scratch_dir();
    drop_engine();
    dos::reset_faults();
    // drop_engine clears only live_blocks in g4x, so the countdown is put back here.
    g4x.alloc_countdown = -1;
    g_fatal_calls = 0;
    // Set before d4init so that a fatal error during the start is counted too.
    u4set_fatal_hook(record_fatal);
    if (d4init(10, 10, 12, 3000) != 0) {
        std::fprintf(stderr, "morva fuzz: d4init failed\n");
        std::abort();
    }
}

int fatal_calls() {
    return g_fatal_calls;
}

bool checking(const char* category) {
    return g_ignored.count(category) == 0;
}

void ignore_checks(const std::string& comma_separated) {
    size_t start = 0;
    // Empty names are passed over: "a,,b" adds a and b. After the last name start becomes size +
    // 1, which ends the loop.
    while (start <= comma_separated.size()) {
        size_t end = comma_separated.find(',', start);
        if (end == std::string::npos) end = comma_separated.size();
        if (end > start) g_ignored.insert(comma_separated.substr(start, end - start));
        start = end + 1;
    }
}

bool known_engine_error(int16_t number) {
    // 0 stands for nothing reported.
    static constexpr int16_t kTable[] = {0,   120, 140, 160, 200, 240, 260, 280, 310, 320, 330,
                                         335, 340, 350, 360, 380, 400, 450, 500, 510, 515, 520,
                                         530, 540, 550, 560, 570, 575, 580, 590, 900, 920, 950};
    return std::find(std::begin(kTable), std::end(kTable), number) != std::end(kTable);
}

std::string leftovers() {
    std::string what;
    if (g4.last_opened_file != -1) what += " a data file is still open;";
    if (g4.selected_file != -1) what += " a data file is still selected;";
    // The three pools and the expression buffer stay.
    if (h4live_blocks() != 4)
        what += " " + std::to_string(h4live_blocks() - 4) + " engine blocks not given back;";
    if (dos::open_handle_count() != 0)
        what += " " + std::to_string(dos::open_handle_count()) + " file handles left open;";
    if (g4.block_pool) {
        // Every cached block is free again once its index is closed.
        const PoolHeader* h = h4header(g4.block_pool);
        int free_entries = 0;
        // The count may go one past entry_count, which stops a list that loops: with 12 entries it
        // ends at 13, differs from 12 and is reported. An out-of-range link ends the walk too.
        for (int16_t n = h->first_free;
             n >= 0 && n < h->entry_count && free_entries <= h->entry_count;
             n = static_cast<const PoolLinks*>(h4entry(g4.block_pool, n))->next)
            ++free_entries;
        if (free_entries != h->entry_count)
            what +=
                " " + std::to_string(h->entry_count - free_entries) + " index blocks still taken;";
    }
    return what;
}

std::string hex(const uint8_t* data, size_t size, size_t limit) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // The limit counts bytes, not digits: 64 allows 128 digits before the dots.
    for (size_t i = 0; i < size && i < limit; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    if (size > limit) s += "...";
    return s;
}

}  // namespace morva_fuzz
