// The fuzz entry points: each takes one input and runs it through the code under test, checking
// what must hold for any input. A fault is returned as a short description (empty when the
// input was handled soundly); crashes and hangs show themselves. The libFuzzer programs abort on
// a fault, and the regression test replays the saved inputs through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morva_fuzz {

using Entry = std::string (*)(const uint8_t* data, size_t size);

std::string parser(const uint8_t* data, size_t size);  // one execute string
std::string expr(const uint8_t* data, size_t size);    // selector byte, then an expression
std::string dbf(const uint8_t* data, size_t size);     // a whole .DBF file
std::string ndx(const uint8_t* data, size_t size);     // a whole .NDX file
std::string frame(const uint8_t* data, size_t size);   // bytes off a gateway connection
// A program of steps for clients of a live server in this process, through its gateway.
std::string session(const uint8_t* data, size_t size);

struct Target {
    const char* name;  // also the folder name under fuzz/corpus and fuzz/regressions
    Entry entry;
};
constexpr Target kTargets[] = {
    {"parser", parser}, {"expr", expr}, {"dbf", dbf},
    {"ndx", ndx},       {"frame", frame}, {"session", session},
};

}  // namespace morva_fuzz
