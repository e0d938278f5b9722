// Engine utilities: the error reporter and its fatal exit, name normalisation, name characters,
// shared open, and byte-range locks with their refused, failed, unsupported and waiting cases.
#include <chrono>
#include <cstring>

#include "engine_fixture.h"
#include "tests/support/lock_holder.h"

namespace {

using engine_test::EngineTest;
using engine_test::fatal_calls;
using morva_test::write_file;

TEST_F(EngineTest, ErrorRecordsTheNumberAndReturnsNull) {
    EXPECT_EQ(u4error(240), nullptr);
    EXPECT_EQ(g4.u4last_error, 240);
    EXPECT_EQ(u4error(515), nullptr);
    EXPECT_EQ(g4.u4last_error, 515);
    EXPECT_EQ(fatal_calls, 0);
    EXPECT_EQ(u4error(950), nullptr);  // only because the test's hook returns
    EXPECT_EQ(fatal_calls, 1);
    EXPECT_EQ(g4.u4last_error, 950);
}

TEST(U4ErrorDeathTest, Error950EndsTheProgramWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    u4set_fatal_hook(nullptr);
    EXPECT_EXIT(u4error(950), ::testing::ExitedWithCode(950 & 0xFF), "fatal engine error 950");
}

TEST(NameExt, Normalises) {
    struct Case {
        const char* name;
        const char* ext;
        std::string want;
    } cases[] = {
        {"orders", ".DBF", "ORDERS.DBF"},
        {"ORDERS", ".DBF", "ORDERS.DBF"},
        {"orders   ", ".DBF", "ORDERS.DBF"},
        {"d:\\data\\orders.dat ", ".DBF", "D:\\DATA\\ORDERS.DAT"},
        {"d:\\data.old\\orders", ".DBF", "D:\\DATA.OLD\\ORDERS.DBF"},
        {"c:/data.old/orders", ".NDX", "C:/DATA.OLD/ORDERS.NDX"},
        {"", ".DBF", ".DBF"},
        {"   ", ".DBF", ".DBF"},
        {"cust", "NDX", "CUST.NDX"},  // a point is put in front when missing
        {"cust.", ".DBF", "CUST."},
        {"a b", ".DBF", "A B.DBF"},
        {"na\xe9me", ".DBF", "NA\xe9ME.DBF"},  // only a to z change case
        {nullptr, ".DBF", ".DBF"},
    };
    for (const Case& c : cases) {
        char out[80];
        u4name_ext(out, c.name, c.ext);
        EXPECT_EQ(std::string(out), c.want) << (c.name ? c.name : "(null)");
    }
}

TEST(NameExt, CutsLongNamesAt64BeforeTheExtension) {
    std::string name(70, 'a');
    char out[64 + 4 + 1 + 8];
    std::memset(out, '#', sizeof out);
    u4name_ext(out, name.c_str(), ".DBF");
    EXPECT_EQ(std::string(out), std::string(64, 'A') + ".DBF");
    EXPECT_EQ(out[69], '#');  // 64 + extension + NUL is all it writes
    // Blanks dropped only after the cut: blanks past character 64 do not matter.
    std::string padded = std::string(60, 'b') + "    " + "cdef";
    u4name_ext(out, padded.c_str(), ".DBF");
    EXPECT_EQ(std::string(out), std::string(60, 'B') + ".DBF");
}

TEST(NameChar, LettersDigitsBackslashPointUnderscore) {
    for (int c = 1; c < 256; ++c) {
        bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '\\' || c == '.' || c == '_';
        EXPECT_EQ(u4name_char(static_cast<char>(c)), want ? 1 : 0) << c;
    }
    EXPECT_EQ(u4name_char('\0'), 0);
}

TEST_F(EngineTest, OpenReportsAMissingFile) {
    write_file(path("here.dbf"), "x");
    int16_t h = u4open("C:\\HERE.DBF");
    EXPECT_GE(h, 0);
    EXPECT_EQ(g4.u4last_error, 0);
    EXPECT_EQ(u4open("C:\\GONE.DBF"), -1);
    EXPECT_EQ(g4.u4last_error, 120);
    dos::faults().fail_open = 1;
    g4.u4last_error = 0;
    EXPECT_EQ(u4open("C:\\HERE.DBF"), -1);
    EXPECT_EQ(g4.u4last_error, 120);
    dos::close(h);
}

constexpr int32_t kBase = LOCK_BASE;

class LockUtilTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        write_file(path("f.dbf"), "x");
        a = u4open("F.DBF");
        b = u4open("F.DBF");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
    }
    int16_t a = -1, b = -1;
};

TEST_F(LockUtilTest, RefusedFailedAndUnsupportedLocks) {
    EXPECT_EQ(u4lock(a, kBase + 1, 1, 0), 0);
    g4.u4last_error = 0;
    EXPECT_EQ(u4lock(b, kBase + 1, 1, 0), -2);  // held elsewhere: no report
    EXPECT_EQ(g4.u4last_error, 0);
    EXPECT_EQ(u4unlock(a, kBase + 1, 1), 0);
    EXPECT_EQ(u4lock(b, kBase + 1, 1, 0), 0);

    dos::faults().fail_lock = 1;
    EXPECT_EQ(u4lock(a, kBase + 2, 1, 1), -1);
    EXPECT_EQ(g4.u4last_error, 400);

    dos::faults().fail_unlock = 1;
    EXPECT_EQ(u4unlock(b, kBase + 1, 1), -1);
    EXPECT_EQ(g4.u4last_error, 450);

    // Without a locking service every lock and unlock succeeds, even a conflicting one.
    g4.u4last_error = 0;
    dos::faults().no_lock_service = -1;
    EXPECT_EQ(u4lock(a, kBase + 1, 1, 0), 0);
    EXPECT_EQ(u4lock(a, kBase + 1, 1, 1), 0);
    EXPECT_EQ(u4unlock(a, kBase + 1, 1), 0);
    EXPECT_EQ(g4.u4last_error, 0);
}

TEST_F(LockUtilTest, WaitingTriesAgainUntilGranted) {
    // The first attempt is refused; the waiting request that follows is granted.
    dos::faults().refuse_lock = 1;
    EXPECT_EQ(u4lock(a, kBase, 1, 1), 0);
    EXPECT_EQ(u4lock(b, kBase, 1, 0), -2);  // and it is really held now
    EXPECT_EQ(u4unlock(a, kBase, 1), 0);
    // A failure while waiting is reported, not retried for ever.
    dos::faults().refuse_lock = 1;
    dos::faults().fail_lock = 1;
    EXPECT_EQ(u4lock(b, kBase, 1, 1), -1);
    EXPECT_EQ(g4.u4last_error, 400);
    EXPECT_EQ(u4lock(a, kBase, 1, 0), 0);  // nothing was taken
}

TEST_F(LockUtilTest, WaitingReturnsOnlyOnceAnotherProcessReleases) {
    morva_test::LockHolder other;
    ASSERT_TRUE(other.hold(path("f.dbf"), kBase + 9, 1, 300));
    alarm(20);
    EXPECT_EQ(u4lock(a, kBase + 9, 1, 0), -2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(u4lock(a, kBase + 9, 1, 1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    alarm(0);
}

}  // namespace
