// One file under two names, and a lock wait that a termination signal ends: both would otherwise
// leave the server waiting for ever, on itself or on another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "tests/engine/data/engine_fixture.h"
#include "tests/support/lock_holder.h"
#include "tests/support/ndx_builder.h"

namespace {

class SameFile : public engine_test::EngineTest {
  protected:
    morva_test::DbfBuilder people() const {
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).row({"SMITH"}).row({"JONES"});
        return b;
    }
};

TEST_F(SameFile, ADataFileOpenedUnderAnotherNameIsTheOpenOne) {
    people().write(path("cust.dbf"));
    const int16_t first = d4open_file("CUST");
    ASSERT_GE(first, 0);
    ASSERT_EQ(d4goto(1), 0);  // holds record 1's lock through the first handle
    const int handles = dos::open_handle_count();
    for (const char* other : {"C:\\CUST", "c:/cust.dbf", ".\\CUST.DBF"}) {
        EXPECT_EQ(d4open_file(other), first) << other;
        EXPECT_EQ(dos::open_handle_count(), handles) << other;
    }
    // Had a second handle been opened, this read would wait for the first handle's lock.
    ASSERT_EQ(d4select_file(first), first);
    EXPECT_EQ(d4goto(2), 0);
    EXPECT_EQ(d4goto(1), 0);
}

TEST_F(SameFile, AnIndexOpenedUnderAnotherNameIsTheOpenOne) {
    people().write(path("cust.dbf"));
    ndxb::Options o;
    o.expression = "NAME";
    o.key_length = 10;
    o.block_capacity = 4;
    ASSERT_TRUE(ndxb::write_ndx(path("names.ndx"), o,
                                {{ndxb::char_key("JONES", 10), 2}, {ndxb::char_key("SMITH", 10), 1}}));
    ASSERT_GE(d4open_file("CUST"), 0);
    const int16_t first = i4open_file("NAMES");
    ASSERT_GE(first, 0);
    ASSERT_EQ(d4seek("SMITH"), 1);  // (a partial key) the index lock is now held through the first handle
    const int handles = dos::open_handle_count();
    EXPECT_EQ(i4open_file("C:\\NAMES"), first);
    EXPECT_EQ(dos::open_handle_count(), handles);
    EXPECT_EQ(d4seek("JONES"), 1);
    EXPECT_EQ(d4close_all(), 0);  // the index with its compiled key goes with its file
}

void OnAlarm(int) {}

TEST_F(SameFile, ATerminationSignalEndsALockWait) {
    people().write(path("cust.dbf"));
    ASSERT_GE(d4open_file("CUST"), 0);
    morva_test::LockHolder other;
    // The other process lets go by itself after 20 s, so that a wait the signal fails to end
    // still ends (and the test fails) rather than hang.
    ASSERT_TRUE(other.hold(path("cust.dbf"), LOCK_BASE + 1, 1, 20000));
    // A handler without SA_RESTART, as the server installs for SIGTERM and SIGINT.
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    alarm(1);
    EXPECT_EQ(d4goto(1), -1);
    EXPECT_EQ(g4.u4last_error, 400);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    other.release();
    EXPECT_EQ(d4goto(1), 0);
}

}  // namespace

namespace {

// A data file replaced by rename while it is open: writes into the old file would be lost to a
// file no one reaches by name. They are refused, and the next open of the name opens the new one.
TEST_F(SameFile, AFileReplacedByRenameTakesNoMoreWritesAndIsOpenedAnew) {
    people().write(path("cust.dbf"));
    const int16_t old = d4open_file("CUST");
    ASSERT_GE(old, 0);
    ASSERT_EQ(d4goto(1), 0);
    ASSERT_EQ(f4field_replace(f4field_by_name("NAME"), "BAKER"), 0);
    ASSERT_EQ(d4write_record(1), 0);

    morva_test::DbfBuilder other;
    other.field("NAME", 'C', 10).row({"NEW1"}).row({"NEW2"}).row({"NEW3"});
    other.write(path("cust.new"));
    ASSERT_EQ(std::rename(path("cust.new").c_str(), path("cust.dbf").c_str()), 0);
    const std::string replacement = morva_test::read_file(path("cust.dbf"));

    for (int32_t r : {1, 0}) {
        SCOPED_TRACE(r == 0 ? "append" : "replacement");
        ASSERT_EQ(f4field_replace(f4field_by_name("NAME"), "LOST"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(d4write_record(r), -1);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("CUST.DBF is no longer the file of that name"), std::string::npos) << said;
        EXPECT_TRUE(morva_test::read_file(path("cust.dbf")) == replacement);
    }
    // A name moved away reaches nothing: refused too.
    const int16_t fresh = d4open_file("CUST");
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(d4record_count(), 3) << "the open reached the old file";
    ASSERT_EQ(d4goto(3), 0);
    EXPECT_EQ(record_text().substr(1, 4), "NEW3");
    ASSERT_EQ(std::rename(path("cust.dbf").c_str(), path("moved.dbf").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d4write_record(0), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d4record_count(), 3);
}

}  // namespace
