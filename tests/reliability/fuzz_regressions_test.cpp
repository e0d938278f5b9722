// Every input kept in fuzz/regressions/<target>/ (crashes, hangs and faults the fuzzers found)
// and every corpus seed, replayed through the same entry the fuzzer drives, in the ordinary
// build: what was fixed stays fixed.
//
// fuzz/regressions/OPEN lists the inputs of faults reported to the owner of the code and not
// yet mended ("target/name check reason", the check being the one scripts/fuzz turns off so
// the fuzzers look past the fault). They are replayed too, and their fault is printed rather
// than failed, so the suite stays green until the mend lands; the line is then removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "tests/support/temp_dir.h"

namespace morva_fuzz {
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}
}  // namespace morva_fuzz

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(MORVA_SOURCE_DIR) / "fuzz";

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

// "target/name" -> why it is still open.
std::map<std::string, std::string> open_faults() {
    std::map<std::string, std::string> open;
    std::ifstream in(kRoot / "regressions" / "OPEN");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string input, check, why;
        words >> input >> check;
        std::getline(words, why);
        open[input] = why;
    }
    return open;
}

class Replay : public ::testing::TestWithParam<morva_fuzz::Target> {};

TEST_P(Replay, SavedInputsAreHandledSoundly) {
    const morva_fuzz::Target& target = GetParam();
    const auto open = open_faults();
    int replayed = 0;
    for (const char* folder : {"regressions", "corpus"}) {
        for (const fs::path& file : files_in(kRoot / folder / target.name)) {
            auto known = open.find(std::string(target.name) + "/" + file.filename().string());
            const bool is_open = folder == std::string("regressions") && known != open.end();
#ifdef MORVA_SANITIZE
            // An open fault may be undefined behaviour, which the sanitizers end the run for.
            if (is_open) {
                std::printf("open fault %s: not replayed under the sanitizers\n",
                            known->first.c_str());
                continue;
            }
#endif
            std::string bytes = morva_test::read_file(file.string());
            alarm(30);  // a hang that came back fails here instead of stalling the run
            std::string fault =
                target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            alarm(0);
            ++replayed;
            if (is_open) {
                std::printf("open fault %s:%s\n  now: %s\n", known->first.c_str(),
                            known->second.c_str(), fault.empty() ? "mended" : fault.c_str());
                continue;
            }
            EXPECT_EQ("", fault) << file;
        }
    }
    // Every target has its seeds; none found means the folders moved.
    EXPECT_GT(replayed, 0) << "no inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(morva_fuzz::kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
