// morvautil and a write left unfinished: `check` and `dump`, which only read, say what rolling it
// back restores and write nothing; `recover` rolls it back and says what it restored, as does the
// open of a command that writes; afterwards the files are exactly as before the write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/dos/dos.h"
#include "tests/engine/journal/journal_fixture.h"

namespace {

using namespace journal_test;

class MorvautilRecover : public JournalTest {
  protected:
    // Output and exit status of morvautil with these words.
    std::pair<int, std::string> morvautil(const std::string& words) const {
        const std::string command = std::string(MORVA_BIN_DIR) + "/morvautil " + words + " 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return {-1, ""};
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        const int status = pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
    // A writer killed in the middle of its index writes.
    void leave_unfinished(const Scenario& sc) {
        ASSERT_EQ(run_write(sc, kModes[0], 5, false), dos::kCrashExit);
        ASSERT_TRUE(std::filesystem::exists(path("DATA.DBF-journal")));
    }
};

TEST_F(MorvautilRecover, CheckTellsWhatTheRollbackRestoresAndRecoverSaysWhatItRestored) {
    const Scenario& sc = kScenarios[2];  // a root split
    build(sc);
    const auto before = snapshot();
    leave_unfinished(sc);
    ASSERT_FALSE(snapshot() == before);

    const auto unfinished = snapshot();
    auto [code, out] = morvautil("check " + path("data.dbf") + " " + path("u.ndx"));
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("a write was left unfinished"), std::string::npos) << out;
    EXPECT_NE(out.find("rolling it back restores"), std::string::npos) << out;
    EXPECT_NE(out.find("u.ndx"), std::string::npos) << out;
    EXPECT_NE(out.find("morvautil recover"), std::string::npos) << out;
    EXPECT_TRUE(snapshot() == unfinished) << "check wrote";
    std::tie(code, out) = morvautil("dump " + path("data.dbf"));
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("morvautil recover"), std::string::npos) << out;
    EXPECT_TRUE(snapshot() == unfinished) << "dump wrote";

    restore(before);
    leave_unfinished(sc);
    std::tie(code, out) = morvautil("recover " + path("data.dbf"));
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("rolled back, restored"), std::string::npos) << out;
    EXPECT_TRUE(snapshot() == before);
    std::tie(code, out) = morvautil("recover " + path("data.dbf"));
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("no unfinished write"), std::string::npos) << out;

    // A command that writes rolls it back first (here an import of no rows).
    restore(before);
    leave_unfinished(sc);
    std::tie(code, out) = morvautil("import " + path("data.dbf") + " /dev/null");
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(snapshot() == before);
    std::tie(code, out) = morvautil("check " + path("data.dbf") + " " + path("u.ndx"));
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("sound"), std::string::npos) << out;
}

}  // namespace
