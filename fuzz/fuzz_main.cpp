// One libFuzzer program per entry: MORVA_FUZZ_ENTRY names the entry it drives. A fault the
// entry finds ends the run like a crash, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string fault = morva_fuzz::MORVA_FUZZ_ENTRY(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "morva fuzz: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
