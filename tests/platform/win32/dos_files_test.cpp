// Files and names of the DOS interface on Win32: the host's names with their drive letters,
// positioned reads and writes with their short counts, lengths, renames, and the fault seam.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "tests/support/temp_dir.h"

namespace {

class DosFiles : public ::testing::Test {
  protected:
    void SetUp() override { dos::reset_faults(); }
    void TearDown() override { dos::reset_faults(); }
    morva_test::TempDir dir;
};

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(DosFiles, NamesAreTheHostsWithTheirDriveLetters) {
    morva_test::write_file(dir.file("cust.dbf"), "0123456789");
    std::string host;
    ASSERT_TRUE(dos::resolve(dir.file("cust.dbf").c_str(), &host));
    EXPECT_EQ(host.substr(1, 2), ":\\");
    EXPECT_FALSE(dos::drive_root(host[0]).empty());

    // Two spellings of one file, one of them in capitals, are the same file.
    const int16_t a = dos::open_existing(dir.file("cust.dbf").c_str());
    const int16_t b = dos::open_existing(Upper(host).c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(dos::same_file(a, b));
    // A name without a drive is in the current directory.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const int16_t c = dos::open_existing("CUST.DBF");
    std::filesystem::current_path(before);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(dos::same_file(a, c));
    morva_test::write_file(dir.file("other.dbf"), "0123456789");
    const int16_t d = dos::open_existing(dir.file("other.dbf").c_str());
    ASSERT_GE(d, 0);
    EXPECT_FALSE(dos::same_file(a, d));
    // The file lies in the folder of a name beside it, and not in another's.
    EXPECT_TRUE(dos::lies_in_folder_of(a, dir.file("CUST.NDX").c_str()));
    morva_test::TempDir elsewhere;
    EXPECT_FALSE(dos::lies_in_folder_of(a, elsewhere.file("CUST.NDX").c_str()));

    for (int16_t h : {a, b, c, d}) EXPECT_EQ(dos::close(h), 0);
    EXPECT_EQ(dos::open_handle_count(), 0);

    EXPECT_LT(dos::open_existing(dir.file("missing.dbf").c_str()), 0);
    EXPECT_NE(dos::last_error_text(), "unknown reason");
    EXPECT_FALSE(dos::resolve(dir.file("no folder\\x.dbf").c_str(), &host, false));
}

TEST_F(DosFiles, ReadsAndWritesArePositionedAndShortCountsPassUp) {
    morva_test::write_file(dir.file("f.bin"), "0123456789");
    const int16_t h = dos::open_existing(dir.file("f.bin").c_str());
    ASSERT_GE(h, 0);
    char buffer[16] = {};
    EXPECT_EQ(dos::read_at(h, 6, buffer, 10), 4);  // past the end: what there is
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(dos::read_at(h, 20, buffer, 4), 0);
    EXPECT_EQ(dos::write_at(h, 12, "ab", 2), 2);  // past the end: the file grows
    EXPECT_EQ(dos::length(h), 14);
    EXPECT_EQ(dos::set_length(h, 5), 0);
    EXPECT_EQ(dos::length(h), 5);
    EXPECT_EQ(dos::sync(h), 0);

    dos::faults().short_read = 1;
    EXPECT_EQ(dos::read_at(h, 0, buffer, 4), 2);
    dos::faults().short_write = 1;
    EXPECT_EQ(dos::write_at(h, 0, "wxyz", 4), 2);
    dos::faults().fail_write = 1;
    EXPECT_EQ(dos::write_at(h, 0, "wxyz", 4), -1);
    dos::faults().fail_write_after = 2;
    EXPECT_EQ(dos::write_at(h, 0, "w", 1), 1);
    EXPECT_EQ(dos::write_at(h, 0, "w", 1), -1);
    EXPECT_NE(dos::last_error_text(), "unknown reason");
    dos::faults().fail_length = 1;
    EXPECT_EQ(dos::length(h), -1);
    dos::faults().fail_set_length = 1;
    EXPECT_EQ(dos::set_length(h, 0), -1);
    dos::faults().fail_sync = 1;
    EXPECT_EQ(dos::sync(h), -1);
    EXPECT_EQ(dos::close(h), 0);
    EXPECT_EQ(morva_test::read_file(dir.file("f.bin")), "wx234");
}

TEST_F(DosFiles, NothingIsMappedAndKnownReadsAndWritesAreSystemCalls) {
    morva_test::write_file(dir.file("f.bin"), std::string(8192, 'a'));
    const int16_t h = dos::open_existing(dir.file("f.bin").c_str());
    ASSERT_GE(h, 0);
    EXPECT_FALSE(dos::maps(h));
    EXPECT_EQ(dos::map_start(h, 4096).bytes, nullptr);
    EXPECT_EQ(dos::write_known(h, 8192, 100, "bb", 2), 2);
    char two[2] = {};
    dos::KnownRead how = dos::KnownRead::mapping;
    EXPECT_EQ(dos::read_known(h, 8192, 100, two, 2, &how), 2);
    EXPECT_EQ(how, dos::KnownRead::call);
    EXPECT_EQ(std::string(two, 2), "bb");
    EXPECT_EQ(dos::close(h), 0);
}

TEST_F(DosFiles, OpenAlwaysMakesAFileAndRenameReplacesOne) {
    const std::string made = dir.file("new.tmp");
    const int16_t h = dos::open_always(made.c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos::write_at(h, 0, "new", 3), 3);
    EXPECT_EQ(dos::close(h), 0);
    morva_test::write_file(dir.file("old.dat"), "old");
    EXPECT_EQ(dos::rename(made.c_str(), dir.file("old.dat").c_str()), 0);
    EXPECT_EQ(morva_test::read_file(dir.file("old.dat")), "new");
    EXPECT_FALSE(morva_test::file_exists(made));
}

TEST_F(DosFiles, AHandleKnowsWhenAnotherFileTookItsName) {
    morva_test::write_file(dir.file("cust.dbf"), "held");
    const int16_t held = dos::open_existing(dir.file("cust.dbf").c_str());
    ASSERT_GE(held, 0);
    EXPECT_TRUE(dos::still_named(held));
    // Windows renames nothing over an open file, but the open file itself may be moved away;
    // the file then made under the name is another.
    ASSERT_EQ(dos::rename(dir.file("cust.dbf").c_str(), dir.file("moved.dbf").c_str()), 0);
    EXPECT_FALSE(dos::still_named(held));
    morva_test::write_file(dir.file("cust.dbf"), "other");
    EXPECT_FALSE(dos::still_named(held));
    const int16_t fresh = dos::open_existing(dir.file("cust.dbf").c_str());
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(dos::still_named(fresh));
    EXPECT_EQ(dos::close(fresh), 0);
    EXPECT_EQ(dos::close(held), 0);
}

}  // namespace
