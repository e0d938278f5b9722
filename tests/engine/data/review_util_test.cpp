// Engine utilities checked from the outside: the error reporter, file-name normalisation, name
// characters, shared open, and byte-range locks between two handles and another process.
#include <chrono>
#include <fstream>
#include <string>

#include "engine_fixture.h"
#include "tests/support/lock_holder.h"

namespace {

using engine_test::EngineTest;
using engine_test::fatal_calls;
using engine_test::fatal_code;

// u4error gives null for the ordinary numbers and for these leaves the fatal hook alone. 950 does
// reach the hook, which receives the number as its code. Each call overwrites u4last_error, so
// just the latest number can be read back.
TEST_F(EngineTest, ReviewErrorRecordsTheLastNumberOnly) {
    for (int16_t n : {120, 240, 540, 900}) {
        EXPECT_EQ(u4error(n), nullptr);
        EXPECT_EQ(g4.u4last_error, n);
    }
    EXPECT_EQ(fatal_calls, 0);
    u4error(950);
    EXPECT_EQ(fatal_calls, 1);
    EXPECT_EQ(fatal_code, 950);
    EXPECT_EQ(g4.u4last_error, 950);
}

TEST(ReviewNameExt, Normalises) {
    const std::string x70(70, 'x'), X64(64, 'X');
    struct Case {
        std::string name;
        const char* extension;
        std::string want;
    } cases[] = {
        {"orders", ".DBF", "ORDERS.DBF"},
        {"d:\\data\\orders.dat ", ".DBF", "D:\\DATA\\ORDERS.DAT"},
        {"d:\\data.old\\orders", ".DBF", "D:\\DATA.OLD\\ORDERS.DBF"},
        {"c:/data.old/orders", ".DBF", "C:/DATA.OLD/ORDERS.DBF"},
        {"orders   ", ".DBF", "ORDERS.DBF"},
        {"ORDERS", ".DBF", "ORDERS.DBF"},
        {"", ".DBF", ".DBF"},
        {"    ", ".DBF", ".DBF"},
        {"cust", "NDX", "CUST.NDX"},  // the point is put in front
        {"cust", ".NDX", "CUST.NDX"},
        {"cust.", ".DBF", "CUST."},
        {"a.b/", ".DBF", "A.B/.DBF"},
        {"my file.x y", ".DBF", "MY FILE.X Y"},
        {" lead", ".DBF", " LEAD.DBF"},
        {"a_1-\xE4", ".DBF", "A_1-\xE4.DBF"},  // only a to z change
        {x70, ".DBF", X64 + ".DBF"},
        {X64.substr(0, 60) + std::string(10, ' '), ".DBF", X64.substr(0, 60) + ".DBF"},
        // cut at 64 first, so the point of a 65-character name's extension still counts
        {X64.substr(0, 61) + ".dbf", ".DBF", X64.substr(0, 61) + ".DB"},
    };
    for (const Case& c : cases) {
        // Room for a name cut at 64 characters, an extension and the terminating null. The longest
        // result in the table is 64 + 4 characters, 69 bytes with the null.
        char out[64 + 8 + 1];
        u4name_ext(out, c.name.c_str(), c.extension);
        EXPECT_EQ(std::string(out), c.want) << c.name;
    }
}

TEST(ReviewNameChar, LettersDigitsBackslashPointUnderscore) {
    // The counter is an int because a signed char can't reach 128, so the loop would not end.
    // Starting at -128 also covers the bytes above 0x7F, which must give 0.
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        const bool want = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '\\' || ch == '.' || ch == '_';
        EXPECT_EQ(u4name_char(ch), want ? 1 : 0) << c;
    }
}

// Two handles on one file, opened under names that differ in case. Their locks conflict as those
// of two programs would, so one process can play both sides.
class ReviewLock : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::ofstream(path("f.dat")) << "data";
        a = u4open("f.dat");
        b = u4open("F.DAT");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // Cleared so that a test can tell a silent refusal (still 0) from a reported failure.
        g4.u4last_error = 0;
    }
    int16_t a = -1, b = -1;
};

TEST_F(ReviewLock, OpenReportsAMissingFile) {
    EXPECT_EQ(u4open("NOPE.DAT"), -1);
    EXPECT_EQ(g4.u4last_error, 120);
}

TEST_F(ReviewLock, RangesHeldByAnotherHandle) {
    const int32_t base = LOCK_BASE;
    // Handle a now holds base to base + 9. The requests below touch its last byte, then its first,
    // and base + 10 is the first byte outside.
    EXPECT_EQ(u4lock(a, base, 10, 0), 0);
    // Any overlap is refused without a report; a range beside it is free.
    EXPECT_EQ(u4lock(b, base + 9, 2, 0), -2);
    EXPECT_EQ(u4lock(b, base - 1, 2, 0), -2);
    EXPECT_EQ(g4.u4last_error, 0);
    EXPECT_EQ(u4lock(b, base + 10, 1, 0), 0);
    EXPECT_EQ(u4unlock(a, base, 10), 0);
    EXPECT_EQ(u4lock(b, base + 5, 1, 0), 0);
    EXPECT_EQ(u4unlock(b, base + 5, 1), 0);
    EXPECT_EQ(u4unlock(b, base + 10, 1), 0);

    // Refusals and failures of the platform.
    dos::faults().fail_lock = 1;
    // An injected failure gives -1 and reports 400, unlike a refusal, which gives -2 and reports
    // nothing.
    EXPECT_EQ(u4lock(a, base, 1, 0), -1);
    EXPECT_EQ(g4.u4last_error, 400);
    dos::faults().fail_unlock = 1;
    EXPECT_EQ(u4unlock(a, base, 1), -1);
    EXPECT_EQ(g4.u4last_error, 450);
    g4.u4last_error = 0;
    dos::faults().no_lock_service = 2;
    // Without a lock service, locking and unlocking both count as done and report no error.
    EXPECT_EQ(u4lock(a, base, 1, 0), 0);
    EXPECT_EQ(u4unlock(a, base, 1), 0);
    EXPECT_EQ(g4.u4last_error, 0);
}

TEST_F(ReviewLock, WaitingLastsUntilTheOtherProcessLetsGo) {
    morva_test::LockHolder other;
    ASSERT_TRUE(other.hold(path("f.dat"), LOCK_BASE + 3, 1, 250));
    // With a last argument of 0 the call returns at once, which shows the other process has the
    // byte before the waiting call starts.
    EXPECT_EQ(u4lock(a, LOCK_BASE + 3, 1, 0), -2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(u4lock(a, LOCK_BASE + 3, 1, 1), 0);
    // The bound is well below the 250 ms hold because part of it has already passed when the clock
    // starts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(u4lock(b, LOCK_BASE + 3, 1, 0), -2);  // held by this handle now
}

}  // namespace
