// morvautil pack: deleted records removed, the indexes named rebuilt for the records that stay,
// the new files put in place whole or not at all. Stopped after each of its writes, syncs,
// renames and removals (the DOS stand-in's crash seam, in a forked child), and after a power cut
// that also loses every name not yet synced, the next opener finds the folder exactly as before
// the pack or exactly as after it, with nothing left over; an opener stopped while it finishes or
// undoes the pack leaves the work to the next. Refused, and nothing changed, while another
// program of this product has the file open or an index cannot be rebuilt.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/data/d4data.h"
#include "engine/journal/j4journal.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"
#include "tools/host_files.h"
#include "tools/morvautil.h"

namespace {

using morva_test::read_file;
using morva_test::write_file;
using Folder = std::map<std::string, std::string>;

// Ten people, NAME C 8 and NUM N 3; records 2, 5, 6 and 10 deleted.
morva_test::DbfBuilder people(int rows = 10, bool deleted = true) {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 8).field("NUM", 'N', 3);
    for (int i = 1; i <= rows; ++i) {
        const bool gone = deleted && (i == 2 || i == 5 || i == 6 || i == 10);
        b.row({"P" + std::to_string(100 - i), std::to_string(i % 4)}, gone);
    }
    return b;
}

// Which files differ, rather than all their bytes.
testing::AssertionResult same(const Folder& now, const Folder& expected) {
    std::string diff;
    for (const auto& [name, bytes] : expected) {
        const auto it = now.find(name);
        if (it == now.end())
            diff += " " + name + " missing;";
        else if (it->second != bytes)
            diff += " " + name + " differs;";
    }
    for (const auto& [name, bytes] : now) {
        if (!expected.count(name)) diff += " " + name + " left over;";
    }
    if (diff.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << diff;
}

struct Mode {
    const char* what;
    dos::SyncMode sync;
    bool power_cut;
    bool tear;
};

const Mode kModes[] = {
    {"off, killed", dos::SyncMode::off, false, false},
    {"off, killed in a torn write", dos::SyncMode::off, false, true},
    {"full, killed", dos::SyncMode::full, false, false},
    {"full, power cut", dos::SyncMode::full, true, false},
    {"full, power cut in a torn write", dos::SyncMode::full, true, true},
};

class Pack : public ::testing::Test {
  protected:
    void SetUp() override { setenv("MORVA_SYNC", "off", 1); }
    std::string path(const std::string& name) const { return dir_.file(name); }

    // Runs `body` in a child (the engine fresh there: this process never starts it); its code.
    static int in_child(const std::function<int()>& body) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);  // a child that hangs is killed, and the test sees it
            dos::mutable_settings().lock_timeout_seconds = 1;
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The folder, every file's bytes.
    Folder folder() const {
        Folder f;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            f[e.path().filename()] = read_file(e.path());
        return f;
    }
    void put(const Folder& f) const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            std::filesystem::remove(e.path());
        for (const auto& [name, bytes] : f) write_file(path(name), bytes);
    }
    static std::string names(const Folder& f) {
        std::string s;
        for (const auto& [name, bytes] : f) s += name + " ";
        return s;
    }

    // data.dbf with u.ndx (unique, on NAME) and r.ndx (on a key that holds the record number).
    void build(const morva_test::DbfBuilder& b = people()) {
        b.write(path("data.dbf"));
        ASSERT_EQ(
            in_child([&] {
                morvautil::IndexOptions unique;
                unique.unique = true;
                unique.capacity = 4;
                morvautil::IndexOptions small;
                small.capacity = 4;
                const bool ok =
                    morvautil::build_index(path("data.dbf"), path("u.ndx"), "NAME", unique).ok() &&
                    morvautil::build_index(path("data.dbf"), path("r.ndx"),
                                           "STR(NUM,3)+STR(RECNO(),4)", small)
                        .ok();
                return ok ? 0 : 1;
            }),
            0);
    }

    // The pack in a child: 0 done, 1 refused, kCrashExit stopped by the seam. The summary it
    // wrote goes to `said`.
    int pack(const Mode& m, int crash_after, bool power_cut_after = false,
             std::vector<std::string> indexes = {"u.ndx", "r.ndx"}, std::string* said = nullptr) {
        const std::string out = path(".out");
        for (std::string& i : indexes) i = path(i);
        const int code = in_child([&] {
            dos::mutable_settings().sync = m.sync;
            dos::faults().crash_after = crash_after;
            dos::faults().tear_at_crash = m.tear;
            dos::faults().drop_unsynced = m.power_cut || power_cut_after;
            dos::faults().drop_unsynced_names = m.power_cut || power_cut_after;
            std::ostringstream text;
            const morvautil::Outcome o = morvautil::pack_dbf(path("data.dbf"), indexes, text);
            dos::faults().crash_after = 0;
            if (o.ok() && power_cut_after) dos::simulate_crash();
            FILE* f = std::fopen(out.c_str(), "w");
            std::fputs(o.ok() ? text.str().c_str() : o.message.c_str(), f);
            std::fclose(f);
            return o.code;
        });
        if (said) *said = read_file(out);
        std::remove(out.c_str());
        return code;
    }

    // The next opener of the data file; `crash_after` stops it too.
    int open_next(int crash_after = 0, const Mode& m = kModes[0]) {
        return in_child([&] {
            dos::mutable_settings().sync = m.sync;
            std::vector<std::string> dos;
            std::string why;
            if (!morvautil::map_drives({path("data.dbf")}, &dos, &why)) return 2;
            dos::faults().crash_after = crash_after;
            dos::faults().drop_unsynced = m.power_cut;
            dos::faults().drop_unsynced_names = m.power_cut;
            if (d4open_file(dos[0].c_str()) < 0) return 1;
            return d4close_all() == 0 ? 0 : 1;
        });
    }

    // What a morvautil command says and gives, run in a child.
    int tool(const std::vector<std::string>& args, std::string* out) {
        const std::string file = path(".tool");
        const int code = in_child([&] {
            std::vector<const char*> argv{"morvautil"};
            for (const std::string& a : args) argv.push_back(a.c_str());
            std::istringstream in;
            std::ostringstream text, err;
            const int rc =
                morvautil::run(static_cast<int>(argv.size()), argv.data(), in, text, err);
            write_file(file, text.str() + err.str());
            return rc;
        });
        *out = read_file(file);
        std::remove(file.c_str());
        return code;
    }

    std::string check(const std::string& ndx) {
        std::string said;
        EXPECT_EQ(tool({"check", path("data.dbf"), path(ndx)}, &said), 0) << said;
        return said;
    }

    morva_test::TempDir dir_;
};

TEST_F(Pack, RemovesTheDeletedRecordsAndRebuildsEveryIndexNamed) {
    build();
    const std::string u_before = read_file(path("u.ndx"));
    std::string said;
    ASSERT_EQ(pack(kModes[0], 0, false, {"u.ndx", "r.ndx"}, &said), 0) << said;
    EXPECT_EQ(said,
              "2|*|P98     |  2\n"
              "5|*|P95     |  1\n"
              "6|*|P94     |  2\n"
              "10|*|P90     |  2\n" +
                  path("data.dbf") + ": 4 deleted records removed, 6 remain\n" + path("u.ndx") +
                  ": 6 entries\n" + path("r.ndx") + ": 6 entries\n");
    const morva_test::DbfBuilder b = people();
    std::string records;
    for (int r : {1, 3, 4, 7, 8, 9}) records += b.record(static_cast<size_t>(r));
    const std::string data = read_file(path("data.dbf"));
    const size_t header = static_cast<size_t>(b.real_header_length());
    EXPECT_EQ(data.substr(header), records + "\x1A");
    EXPECT_EQ(static_cast<uint8_t>(data[4]), 6) << "the header's count";
    EXPECT_EQ(data.substr(8, 24), b.bytes().substr(8, 24));
    EXPECT_EQ(data.substr(32, header - 32), b.bytes().substr(32, header - 32));
    const dos::LocalTime today = dos::now();
    EXPECT_EQ(static_cast<uint8_t>(data[1]), today.year - 1900);
    // Keys made as the records now stand: RECNO() gives the new numbers.
    EXPECT_NE(check("u.ndx").find("sound: 6 entries for 6 records"), std::string::npos);
    EXPECT_NE(check("r.ndx").find("sound: 6 entries for 6 records"), std::string::npos);
    const std::string u_after = read_file(path("u.ndx"));
    EXPECT_EQ(u_after.substr(24, 256), u_before.substr(24, 256)) << "the expression";
    EXPECT_EQ(u_after.substr(22, 2), u_before.substr(22, 2)) << "the unique flag";
    EXPECT_EQ(static_cast<uint8_t>(u_after[20]), static_cast<uint8_t>(u_before[20]) + 1)
        << "the change counter moved on";
    EXPECT_EQ(names(folder()), "data.dbf r.ndx u.ndx ") << "nothing left beside";

    // Again: nothing is deleted, and nothing is changed.
    const Folder packed = folder();
    ASSERT_EQ(pack(kModes[0], 0, false, {"u.ndx"}, &said), 0);
    EXPECT_EQ(said, path("data.dbf") + ": no deleted records; nothing was changed\n");
    EXPECT_TRUE(same(folder(), packed));
}

TEST_F(Pack, ADataFileLongerThanARunAndNoIndex) {
    morva_test::DbfBuilder b;
    b.field("TEXT", 'C', 1000);
    for (int i = 1; i <= 2500; ++i) {
        b.row({std::string(999, static_cast<char>('a' + i % 26))}, i % 3 == 0);
    }
    b.write(path("data.dbf"));
    std::string said;
    ASSERT_EQ(pack(kModes[0], 0, false, {}, &said), 0) << said;
    EXPECT_NE(said.find(": 833 deleted records removed, 1667 remain\n"), std::string::npos);
    std::string records;
    for (int i = 1; i <= 2500; ++i) {
        if (i % 3 != 0) records += b.record(static_cast<size_t>(i));
    }
    EXPECT_EQ(read_file(path("data.dbf")).substr(static_cast<size_t>(b.real_header_length())),
              records + "\x1A");
}

TEST_F(Pack, IsRefusedAndChangesNothing) {
    build();
    write_file(path("junk.ndx"), "no index at all");
    const Folder before = folder();
    const struct {
        const char* what;
        std::vector<std::string> indexes;
        const char* said;
    } cases[] = {
        {"an index named twice", {"u.ndx", "./u.ndx"}, "is named twice"},
        {"the data file as an index", {"data.dbf"}, "is the data file"},
        {"no index", {"junk.ndx"}, "too short to hold an index header"},
        {"an index that is not there", {"none.ndx"}, "none.ndx: no such file"},
    };
    for (const auto& c : cases) {
        std::string said;
        EXPECT_EQ(pack(kModes[0], 0, false, c.indexes, &said), 1) << c.what;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
        EXPECT_TRUE(same(folder(), before)) << c.what;
    }
    // Beside: in another folder of its own.
    std::filesystem::create_directory(path("other"));
    write_file(path("other/o.ndx"), read_file(path("u.ndx")));
    std::string said;
    EXPECT_EQ(pack(kModes[0], 0, false, {"other/o.ndx"}, &said), 1);
    EXPECT_NE(said.find("must lie beside its data file"), std::string::npos) << said;
    std::filesystem::remove_all(path("other"));
    EXPECT_TRUE(same(folder(), before));

    // Two records that stay share a key of the unique index.
    morva_test::DbfBuilder twice = people();
    twice.row({"P97", "1"});
    twice.write(path("data.dbf"));
    const Folder doubled = folder();
    EXPECT_EQ(pack(kModes[0], 0, false, {"u.ndx"}, &said), 1);
    // Named by the numbers they have now.
    EXPECT_NE(said.find("records 3 and 11 both have the key \"P97     \""), std::string::npos)
        << said;
    EXPECT_TRUE(same(folder(), doubled));
}

TEST_F(Pack, IsRefusedWhileAnotherProgramOfOursHasTheFileOpen) {
    build();
    const Folder before = folder();
    std::string said;
    {
        // As a server or another morvautil holds it between its commands.
        morva_test::LockHolder opener;
        ASSERT_TRUE(opener.hold(path("data.dbf"), OPEN_LOCK, 1, -1, true));
        EXPECT_EQ(pack(kModes[0], 0, false, {"u.ndx"}, &said), 1);
        EXPECT_NE(said.find("another program of this product has it open"), std::string::npos)
            << said;
        EXPECT_TRUE(same(folder(), before));
    }
    // An opener that comes while the pack runs waits for it and opens the new file.
    ASSERT_EQ(pack(kModes[0], 0), 0);
    EXPECT_EQ(open_next(), 0);
}

// The heart of it: every crash point of the pack, in every mode, leaves the folder as before or
// as after once the next program has opened the data file.
TEST_F(Pack, EveryCrashPointLeavesTheOldFilesOrTheNew) {
    build();
    const Folder before = folder();
    ASSERT_EQ(pack(kModes[0], 0), 0);
    const Folder after = folder();
    ASSERT_NE(before, after);
    ASSERT_EQ(names(after), names(before));
    int points = 0;
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.what);
        int k = 1;
        for (;; ++k) {
            put(before);
            const int code = pack(m, k);
            if (code == 0) break;
            ASSERT_EQ(code, dos::kCrashExit) << "crash point " << k;
            ++points;
            ASSERT_EQ(open_next(), 0) << "crash point " << k;
            const Folder now = folder();
            EXPECT_TRUE(now == before || now == after)
                << "crash point " << k << ": neither as before nor as after: " << names(now);
            if (m.power_cut && k == 1) {
                EXPECT_TRUE(now == before) << "the marker never reached the disk";
            }
            ASSERT_LT(k, 200) << "the pack never ends";
        }
        EXPECT_GT(k, m.sync == dos::SyncMode::full ? 15 : 8)
            << "the marker, the new files, the commit, the renames, the removal";
        if (m.power_cut) {
            // Done and said, then the power goes: the pack is all there.
            put(before);
            ASSERT_EQ(pack(m, 0, true), dos::kCrashExit);
            ASSERT_EQ(open_next(), 0);
            EXPECT_TRUE(folder() == after) << "a finished pack was lost: " << names(folder());
        }
    }
    std::printf("%d crash points, each opened as before or as after\n", points);
}

// An opener stopped while it finishes or undoes a pack: the next one does the rest, and the
// outcome is the one the first would have had.
TEST_F(Pack, AnOpenerStoppedWhileResolvingLeavesTheRestToTheNext) {
    build();
    const Folder before = folder();
    ASSERT_EQ(pack(kModes[0], 0), 0);
    const Folder after = folder();
    int resolved_forward = 0, resolved_back = 0;
    for (int k = 1;; ++k) {
        put(before);
        if (pack(kModes[0], k) == 0) break;
        const Folder left = folder();
        if (left == before) continue;  // nothing to resolve yet
        ASSERT_EQ(open_next(), 0);
        const Folder outcome = folder();
        ASSERT_TRUE(outcome == before || outcome == after);
        (outcome == after ? resolved_forward : resolved_back) += 1;
        for (int j = 1;; ++j) {
            put(left);
            const int code = open_next(j);
            if (code == 0) break;
            ASSERT_EQ(code, dos::kCrashExit) << "pack point " << k << ", opener point " << j;
            ASSERT_EQ(open_next(), 0);
            EXPECT_TRUE(folder() == outcome)
                << "pack point " << k << ", opener point " << j << ": " << names(folder());
            ASSERT_LT(j, 50);
        }
    }
    EXPECT_GT(resolved_forward, 2);
    EXPECT_GT(resolved_back, 2);
}

// What is left unfinished: programs that only read refuse until `recover` (or any program that
// writes) has resolved it; check and recover say what is, or was, done.
TEST_F(Pack, ReadersRefuseAnUnfinishedPackUntilRecoverFinishesIt) {
    build();
    const Folder before = folder();
    ASSERT_EQ(pack(kModes[0], 0), 0);
    const Folder after = folder();
    // The last crash point before the data file is renamed: committed, indexes in place.
    Folder left;
    for (int k = 1;; ++k) {
        put(before);
        if (pack(kModes[0], k) == 0) break;
        if (std::filesystem::exists(path("DATA.DBF-pack")) &&
            std::filesystem::exists(path("DATA.DBF-packed")))
            left = folder();
        ASSERT_LT(k, 100);
    }
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(left.count("U.NDX-packed")) << names(left);
    put(left);
    std::string said;
    EXPECT_EQ(tool({"dump", path("data.dbf")}, &said), 1);
    EXPECT_NE(said.find("a pack was left unfinished (C:\\DATA.DBF-pack); `morvautil recover` "
                        "finishes or undoes it"),
              std::string::npos)
        << said;
    EXPECT_EQ(tool({"check", path("data.dbf"), path("u.ndx")}, &said), 1);
    EXPECT_NE(said.find("recovering it would do this:\n  DATA.DBF-packed put in place of DATA.DBF"),
              std::string::npos)
        << said;
    EXPECT_TRUE(same(folder(), left)) << "a reader changed something";
    EXPECT_EQ(tool({"recover", path("data.dbf")}, &said), 0) << said;
    EXPECT_NE(said.find("; finished:\n  DATA.DBF-packed put in place of DATA.DBF\n"),
              std::string::npos)
        << said;
    EXPECT_TRUE(same(folder(), after));
    EXPECT_EQ(tool({"recover", path("data.dbf")}, &said), 0);
    EXPECT_EQ(said, path("data.dbf") + ": no unfinished write to roll back\n");
}

// A marker in one's own layout whose checksum holds.
std::string marker(char state, const std::vector<std::pair<std::string, int32_t>>& files) {
    std::string m = "MORVAP01";
    m += state;
    m += std::string(11, '\0');
    auto put = [&](uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) m += static_cast<char>(v >> (8 * k));
    };
    put(static_cast<uint32_t>(files.size()), 2);
    for (const auto& [name, length] : files) {
        put(static_cast<uint32_t>(name.size()), 2);
        m += name;
        put(static_cast<uint32_t>(length), 4);
    }
    const uint32_t total = static_cast<uint32_t>(m.size());
    const uint32_t sum = j4checksum(reinterpret_cast<const uint8_t*>(m.data()) + 20, m.size() - 20);
    for (int k = 0; k < 4; ++k) {
        m[12 + k] = static_cast<char>(total >> (8 * k));
        m[16 + k] = static_cast<char>(sum >> (8 * k));
    }
    return m;
}

std::string flipped(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
}

// Markers no pack of this engine wrote are not applied; one torn in its first write is removed.
TEST_F(Pack, MarkersNoPackOfOursWroteAreKeptAsideUnapplied) {
    build();
    const Folder files = folder();
    write_file(path("VICTIM.DAT"), "victim");
    write_file(path("VICTIM.DAT-packed"), "planted");
    write_file(path("DATA.DBF-packed"), "planted data");
    const int32_t planted = 12;
    const struct {
        const char* what;
        std::string bytes;
        bool kept_aside;
    } cases[] = {
        {"not ours at all", "#!/bin/sh\necho hello\n", true},
        {"a file outside the folder", marker('C', {{"DATA.DBF", planted}, {"..\\VICTIM.DAT", 7}}),
         true},
        {"another file first", marker('C', {{"VICTIM.DAT", 7}, {"DATA.DBF", planted}}), true},
        {"a state of no pack", marker('X', {{"DATA.DBF", planted}}), true},
        {"a new file of another length", marker('C', {{"DATA.DBF", planted + 1}}), true},
        {"its own journal", marker('C', {{"DATA.DBF", planted}, {"DATA.DBF-journal", 3}}), true},
        {"torn in its first write", marker('P', {{"DATA.DBF", planted}}).substr(0, 21), false},
        {"a checksum that fails", flipped(marker('P', {{"DATA.DBF", planted}}), 25), false},
    };
    for (const auto& c : cases) {
        Folder start = folder();
        start["DATA.DBF-pack"] = c.bytes;
        start.erase("DATA.DBF-pack-kept");
        put(start);
        ASSERT_EQ(open_next(), 0) << c.what;
        Folder expected = start;
        expected.erase("DATA.DBF-pack");
        if (c.kept_aside) expected["DATA.DBF-pack-kept"] = c.bytes;
        EXPECT_TRUE(same(folder(), expected)) << c.what;
    }
    // A committed marker of ours, whole and fitting, is finished; a prepared one undone.
    Folder start = files;
    start["DATA.DBF-packed"] = "planted data";
    start["DATA.DBF-pack"] = marker('P', {{"DATA.DBF", planted}});
    put(start);
    ASSERT_EQ(open_next(), 0);
    EXPECT_TRUE(same(folder(), files));
    start["DATA.DBF-pack"] = marker('C', {{"DATA.DBF", planted}});
    put(start);
    EXPECT_EQ(open_next(), 1) << "the planted data file is no data file: the open fails";
    Folder expected = files;
    expected["data.dbf"] = "planted data";
    EXPECT_TRUE(same(folder(), expected));
}

}  // namespace
