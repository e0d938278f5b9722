// What the fuzz entries share: a scratch drive C: for the files they write, a fresh engine for
// every input (so an input replays alike alone or in a run), the engine's error numbers, and
// the check that closing everything gives every block and handle back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morva_fuzz {

// Host folder mapped as drive C: (made once per process, removed at exit).
const std::string& scratch_dir();
// Writes the bytes to scratch_dir()/name.
void write_scratch(const std::string& name, const uint8_t* data, size_t size);
void write_scratch(const std::string& name, const std::string& bytes);

// Gives back everything the engine holds, open files included, and starts it again with the
// server's table sizes. The fatal exit becomes a recorded call.
void fresh_engine();
// Error 950 calls since the last fresh_engine().
int fatal_calls();

// The error numbers of the engine's table.
bool known_engine_error(int16_t number);

// After d4close_all: "" when no file, index, block or handle is left, else what is.
std::string leftovers();

// Checks of faults already reported and not yet mended can be turned off while fuzzing goes on
// (MORVA_FUZZ_IGNORE=name,name for the libFuzzer programs); the regression test runs them all.
bool checking(const char* category);
void ignore_checks(const std::string& comma_separated);

// Formats for fault texts.
std::string hex(const uint8_t* data, size_t size, size_t limit = 64);

}  // namespace morva_fuzz
