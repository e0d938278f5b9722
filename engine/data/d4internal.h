// Inside the data-file engine: the state that is no part of the public contract (the fatal-exit
// hook, the record of live engine blocks, the field operations' result areas) and the seams that
// tests and the index engine use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "engine/data/d4data.h"

// Called by u4error (950) in place of the platform's fatal exit. The default writes one line on
// stderr and ends the process with exit code 950. A hook that returns lets the caller go on with
// its failure value, as the engine would on a platform whose fatal exit returned.
using U4FatalHook = void (*)(int16_t code);

constexpr int16_t FIELD_TEXT_SIZE = 257;

struct DataEngineInternals {
    U4FatalHook fatal_hook = nullptr;
    std::unordered_set<void*> live_blocks;  // every block h4alloc gave and h4free_memory took not
    char field_text[FIELD_TEXT_SIZE] = {};  // f4field_string's result
    double field_number = 0.0;              // f4field_value's result
    // Tests: when >= 0, the number of allocations that still succeed before one fails (900).
    int32_t alloc_countdown = -1;
};
extern DataEngineInternals g4x;

void u4set_fatal_hook(U4FatalHook hook);  // null restores the default
// The one line on stderr of a lock wait given up at the lock time-out: "gave up waiting for the
// <lock> after <seconds> s (MORVA_LOCK_TIMEOUT=<n>)".
void u4report_lock_timeout(const std::string& lock, std::chrono::steady_clock::time_point start);
int32_t h4live_blocks();

// True when n is an entry on the list of open data files.
bool d4is_open(int16_t n);
