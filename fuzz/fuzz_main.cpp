// One libFuzzer program per entry: MORVA_FUZZ_ENTRY names the entry it drives. A fault the
// entry finds ends the run like a crash, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* ignore = std::getenv("MORVA_FUZZ_IGNORE")) morva_fuzz::ignore_checks(ignore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string fault = morva_fuzz::MORVA_FUZZ_ENTRY(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "morva fuzz: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
