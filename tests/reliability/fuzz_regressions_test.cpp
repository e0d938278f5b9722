// Every input kept in fuzz/regressions/<target>/ (crashes, hangs and faults the fuzzers found)
// and every corpus seed, replayed through the same entry the fuzzer drives, in the ordinary
// build: what was fixed stays fixed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "tests/support/temp_dir.h"

namespace morva_fuzz {
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
}  // namespace morva_fuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

class Replay : public ::testing::TestWithParam<morva_fuzz::Target> {};

TEST_P(Replay, SavedInputsAreHandledSoundly) {
    const morva_fuzz::Target& target = GetParam();
    const fs::path root = fs::path(MORVA_SOURCE_DIR) / "fuzz";
    int replayed = 0;
    for (const char* folder : {"regressions", "corpus"}) {
        for (const fs::path& file : files_in(root / folder / target.name)) {
            std::string bytes = morva_test::read_file(file.string());
            alarm(30);  // a hang that came back fails here instead of stalling the run
            std::string fault = target.entry(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             bytes.size());
            alarm(0);
            EXPECT_EQ("", fault) << file;
            ++replayed;
        }
    }
    // Every target has its seeds; none found means the folders moved.
    EXPECT_GT(replayed, 0) << "no inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(morva_fuzz::kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
