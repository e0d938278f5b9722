// Two hosts sharing one folder through a real distributed file system: a scratch GlusterFS
// volume (scripts/glusterfs-volume) mounted twice, each mount with its own attribute cache as
// another host's would be, and a server on each. Appends and replacements from both at once all
// land, the indexes stay sound, what one host wrote the other's next Seek finds, a host that dies
// mid-write is rolled back by the other's next writer or opener, and a host that hangs holds up the other only until its
// lock wait runs out. Skipped, with the reason, where GlusterFS cannot run (not root, no FUSE,
// not installed).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "tests/e2e/processes.h"
#include "tests/e2e/served_folder.h"
#include "tests/e2e/talk.h"

namespace e2e {
namespace {

constexpr int kCannotRun = 77;  // scripts/glusterfs-volume: GlusterFS cannot run here
constexpr const char* kReleaseIndexes = "[SelectIndex(NAMES)][SelectIndex(SEQS)][UnselectIndex]";

std::string NameOf(char by, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%05d", by, n);
    return text;
}

std::string RecordOf(const std::string& name, int seq) {
    char text[32];
    std::snprintf(text, sizeof text, "%s, %6d", name.c_str(), seq);
    return text;
}

std::string AppendOf(const std::string& name, int seq) {
    return "[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(" + name +
           ")][SetFieldPosByNumber(2)][ReplaceFieldData(" + std::to_string(seq) +
           ")][WriteNewRecord]";
}

std::string RenameOf(int record, const std::string& name) {
    return "[SetRecordPos(" + std::to_string(record) + ")][SetFieldPosByNumber(1)][ReplaceFieldData(" +
           name + ")][ReplaceRecord]";
}

class HostsOnGlusterfs : public ServedFolder {
  protected:
    void SetUp() override {
        volume_dir_ = dir_.file("gluster");
        ASSERT_EQ(mkdir(volume_dir_.c_str(), 0700), 0);
        ASSERT_TRUE(volume_.Start({std::string(MORVA_SOURCE_DIR) + "/scripts/glusterfs-volume", volume_dir_},
                                  {}, dir_.file("volume.out"), dir_.file("volume.err")));
        ASSERT_TRUE(WaitFor([&] { return !volume_.Running() || volume_.out() == "ready\n"; }, 60000))
            << "the volume did not come up in a minute: " << volume_.err();
        if (!volume_.Running()) {
            const int code = volume_.Wait();
            if (code == kCannotRun) GTEST_SKIP() << "GlusterFS cannot run here: " << volume_.err();
            FAIL() << "scripts/glusterfs-volume ended with " << code << ": " << volume_.err();
        }
        host_a_ = volume_dir_ + "/host-a";
        host_b_ = volume_dir_ + "/host-b";
    }

    void TearDown() override {
        server_a_.Kill(SIGKILL);  // stopped ones too
        server_b_.Kill(SIGKILL);
        server_a_.Wait(5000);
        server_b_.Wait(5000);
        if (volume_.Running()) {
            volume_.Kill(SIGTERM);
            EXPECT_EQ(volume_.Wait(30000), 0) << "the volume was not taken down: " << volume_.err();
        }
        // Whatever happened, no mount is left for the folder's removal to walk into.
        for (const std::string& m : {host_a_, host_b_}) {
            if (!m.empty() && Mounted(m)) {
                ADD_FAILURE() << m << " is still mounted";
                RunToEnd({"/bin/umount", "-l", m});
            }
        }
    }

    static bool Mounted(const std::string& path) {
        const std::string mounts = ReadAll("/proc/self/mounts");
        return mounts.find(" " + path + " ") != std::string::npos;
    }

    // morvautil on a host's mount, with the files named in it.
    Finished UtilOn(const std::string& host, std::vector<std::string> words) {
        std::vector<std::string> argv = {Program("morvautil")};
        for (std::string& w : words) {
            const std::string end = w.size() > 4 ? w.substr(w.size() - 4) : "";
            argv.push_back(end == ".DBF" || end == ".NDX" || end == ".csv" ? host + "/" + w : w);
        }
        return RunToEnd(argv, {"MORVA_SYNC=off", "MORVA_LOCK_TIMEOUT=5"});
    }
    void MakeOn(const std::string& host, const std::vector<std::string>& words) {
        const Finished f = UtilOn(host, words);
        ASSERT_EQ(f.code, 0) << f.out << f.err;
    }
    // PEOPLE with a unique index on the name and one on the sequence number, made on host A.
    void MakePeople(const std::string& rows = "") {
        MakeOn(host_a_, {"create", "PEOPLE.DBF", "NAME:C:6", "SEQ:N:6"});
        if (!rows.empty()) {
            morva_test::write_file(host_a_ + "/rows.csv", rows);
            MakeOn(host_a_, {"import", "PEOPLE.DBF", "rows.csv"});
        }
        MakeOn(host_a_, {"index", "PEOPLE.DBF", "NAMES.NDX", "NAME", "--unique"});
        MakeOn(host_a_, {"index", "PEOPLE.DBF", "SEQS.NDX", "SEQ"});
    }
    void ExpectSound(int records) {
        for (const char* ndx : {"NAMES.NDX", "SEQS.NDX"}) {
            const Finished check = UtilOn(host_b_, {"check", "PEOPLE.DBF", ndx});
            EXPECT_EQ(check.code, 0) << check.out << check.err;
            EXPECT_NE(check.out.find(": sound: " + std::to_string(records) + " entries for " +
                                     std::to_string(records) + " records\n"),
                      std::string::npos)
                << check.out << check.err;
        }
    }

    // A server on a host's mount, which it serves as its drive C:.
    void StartOn(Process* server, const std::string& host, const std::string& socket_name) {
        const std::string name = "server-" + socket_name;
        ASSERT_TRUE(server->Start({Program("morvadbf"), "--keep-running"},
                                  {"MORVA_SOCKET=" + socket(socket_name), "MORVA_DRIVES=C=" + host,
                                   "MORVA_SYNC=off", "MORVA_LOCK_TIMEOUT=1"},
                                  dir_.file(name + ".out"), dir_.file(name + ".err")));
        ASSERT_TRUE(WaitFor([&] {
            return !server->Running() || server->err().find("MORVA DBF Server: socket") != std::string::npos;
        })) << "the server did not start";
        ASSERT_TRUE(server->Running()) << server->err();
        // The drive is judged a network one, and not mapped.
        EXPECT_NE(server->err().find("(C: network (fuse), not mapped)"), std::string::npos)
            << server->err();
    }
    void StartBoth() {
        StartOn(&server_a_, host_a_, "a.sock");
        StartOn(&server_b_, host_b_, "b.sock");
        ASSERT_FALSE(HasFatalFailure());
        for (auto [talk, name] : {std::pair{&a_, "a.sock"}, std::pair{&b_, "b.sock"}}) {
            ASSERT_TRUE(talk->Open(socket(name), "HOSTS")) << name;
            ASSERT_TRUE(talk->Ok("[OpenFile(PEOPLE)][OpenIndex(NAMES)][OpenIndex(SEQS)]")) << name;
        }
    }

    // The engine on host A in a process of its own, appending `name` and stopped for good right
    // after `writes` writes reached the files: a host that died in the middle of a write.
    int DieAppending(const std::string& name, int writes) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("MORVA_DRIVES", ("C=" + host_a_).c_str(), 1);
            setenv("MORVA_SYNC", "off", 1);
            std::string error;
            if (!dos::load_drive_map(&error) || !dos::load_settings(&error)) _exit(4);
            if (d4open_file("PEOPLE") < 0 || i4open_file("NAMES") < 0 || i4open_file("SEQS") < 0)
                _exit(5);
            const double seq = 999;
            f4field_replace(f4field_by_name("NAME"), name.c_str());
            f4field_replace(f4field_by_name("SEQ"), &seq);
            dos::faults().crash_after = writes;
            _exit(d4write_record(0) == 0 ? 0 : 6);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Whether the data file's journal holds a write not finished (seen through host B).
    bool JournalHot() {
        std::string name;
        if (DIR* d = opendir(host_b_.c_str())) {
            while (dirent* e = readdir(d)) {
                if (strcasecmp(e->d_name, "PEOPLE.DBF-journal") == 0) name = e->d_name;
            }
            closedir(d);
        }
        return !name.empty() && ReadAll(host_b_ + "/" + name).rfind("MORVAJ01", 0) == 0;
    }

    std::string volume_dir_, host_a_, host_b_;
    Process volume_, server_a_, server_b_;
    Talk a_, b_;
};

TEST_F(HostsOnGlusterfs, AppendsAndReplacementsFromBothHostsAtOnceAllLandAndTheIndexesStaySound) {
    MakePeople();
    StartBoth();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kEach = 120;
    // Host A appends A00001.. with even sequence numbers, host B B00001.. with odd ones; every
    // third append is followed by a replacement that renames one of the host's earlier records
    // (a new key in the unique index).
    struct Stream {
        Talk* talk;
        char by;
        std::map<int, std::string> names;  // record number -> name, as acknowledged
        std::map<int, int> seqs;
        std::string failure;
    };
    Stream streams[] = {{&a_, 'A', {}, {}, ""}, {&b_, 'B', {}, {}, ""}};
    std::barrier meet(2);
    auto run = [&meet](Stream* s) {
        for (int n = 1; n <= kEach; ++n) {
            const int seq = s->by == 'A' ? 2 * n : 2 * n - 1;
            const std::string name = NameOf(s->by, n);
            if (!s->talk->Exec(AppendOf(name, seq) + kReleaseIndexes).accepted()) {
                s->failure = "append " + name + ": " + s->talk->Ask("GET_ERROR_TEXT");
                meet.arrive_and_drop();
                return;
            }
            const int r = std::atoi(s->talk->Ask("GET_RECORD_POSITION").c_str());
            if (!s->names.emplace(r, name).second) s->failure = "record " + std::to_string(r) + " twice";
            s->seqs[r] = seq;
            if (n % 3 == 0) {
                // One of this host's records appended before, renamed in small letters.
                const auto earlier = std::next(s->names.begin(), (n / 3 * 7) % s->names.size());
                std::string renamed = NameOf(static_cast<char>(s->by + 32), n);
                if (!s->talk->Exec(RenameOf(earlier->first, renamed) + kReleaseIndexes).accepted()) {
                    s->failure = "rename of " + std::to_string(earlier->first) + ": " +
                                 s->talk->Ask("GET_ERROR_TEXT");
                    meet.arrive_and_drop();
                    return;
                }
                earlier->second = renamed;
            }
            if (n % 10 == 0) meet.arrive_and_wait();
        }
    };
    std::thread first(run, &streams[0]), second(run, &streams[1]);
    first.join();
    second.join();
    for (const Stream& s : streams) ASSERT_EQ(s.failure, "") << s.by;

    // Every acknowledged write is in the file as acknowledged, each append at a number of its
    // own, and the indexes hold exactly the records.
    std::map<int, std::string> records;
    for (const Stream& s : streams) {
        for (const auto& [r, name] : s.names) {
            char line[64];
            std::snprintf(line, sizeof line, "%d| |%s|%6d\n", r, name.c_str(), s.seqs.at(r));
            EXPECT_TRUE(records.emplace(r, line).second) << "record " << r << " given to both hosts";
        }
    }
    ASSERT_EQ(records.size(), 2u * kEach);
    EXPECT_EQ(records.rbegin()->first, 2 * kEach);
    std::string expected;
    for (const auto& [r, line] : records) expected += line;
    EXPECT_EQ(UtilOn(host_b_, {"dump", "PEOPLE.DBF"}).out, expected);
    ExpectSound(2 * kEach);
}

TEST_F(HostsOnGlusterfs, WhatOneHostWroteTheOthersNextSeekFindsAndItsCountShows) {
    MakePeople();
    StartBoth();
    ASSERT_FALSE(HasFatalFailure());
    // Each host asks for the count after its Seek: its own idea of the file's length is then as
    // fresh as it can be, and only the file server knows of the other's append that follows.
    int count = 0;
    for (int n = 1; n <= 25; ++n) {
        for (auto [writer, reader, by] : {std::tuple{&a_, &b_, 'A'}, std::tuple{&b_, &a_, 'B'}}) {
            const std::string name = NameOf(by, n);
            ASSERT_TRUE(writer->Ok(AppendOf(name, n) + kReleaseIndexes));
            ++count;
            SCOPED_TRACE(name);
            EXPECT_TRUE(reader->Ok(std::string("[SelectIndex(NAMES)][Seek(") + name + ")]" + kReleaseIndexes));
            EXPECT_EQ(reader->Ask("GET_RECORD"), RecordOf(name, n));
            EXPECT_EQ(reader->Ask("GET_RECORD_POSITION"), std::to_string(count));
            EXPECT_EQ(reader->Ask("GET_RECORD_COUNT"), std::to_string(count));
        }
        if (HasFailure()) break;
    }
    ExpectSound(count);
}

TEST_F(HostsOnGlusterfs, AHostThatDiesMidWriteIsRolledBackByTheOthersNextWriterAndOpener) {
    MakePeople("P00001,1\nP00002,2\nP00003,3\n");
    StartOn(&server_b_, host_b_, "b.sock");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(b_.Open(socket("b.sock"), "HOSTS"));
    ASSERT_TRUE(b_.Ok("[OpenFile(PEOPLE)][OpenIndex(NAMES)][OpenIndex(SEQS)]"));

    // Host A dies with its journal written and the new record in the file, the count and the
    // indexes not yet changed; its locks go with it.
    ASSERT_EQ(DieAppending("Z00001", 2), dos::kCrashExit);
    ASSERT_TRUE(JournalHot()) << "the write was not left unfinished";
    // Host B had the file open all along: its next write rolls A's back, then lands in its place.
    ASSERT_TRUE(b_.Ok(AppendOf("B00001", 4) + kReleaseIndexes));
    EXPECT_EQ(b_.Ask("GET_RECORD_POSITION"), "4");
    EXPECT_TRUE(WaitFor([&] { return server_b_.err().find("rolled back an unfinished write") != std::string::npos; }))
        << server_b_.err();
    EXPECT_FALSE(JournalHot());

    // Again, and this time the next to come is an opener on host B: another server's OpenFile.
    ASSERT_EQ(DieAppending("Z00002", 2), dos::kCrashExit);
    ASSERT_TRUE(JournalHot());
    Process opener;
    StartOn(&opener, host_b_, "opener.sock");
    ASSERT_FALSE(HasFatalFailure());
    Talk opening;
    ASSERT_TRUE(opening.Open(socket("opener.sock"), "OPENER"));
    ASSERT_TRUE(opening.Ok("[OpenFile(PEOPLE)]"));
    EXPECT_EQ(opening.Ask("GET_RECORD_COUNT"), "4");
    EXPECT_TRUE(WaitFor([&] { return opener.err().find("rolled back an unfinished write") != std::string::npos; }))
        << opener.err();
    EXPECT_FALSE(JournalHot());
    EXPECT_EQ(UtilOn(host_b_, {"dump", "PEOPLE.DBF"}).out,
              "1| |P00001|     1\n2| |P00002|     2\n3| |P00003|     3\n4| |B00001|     4\n");
    ExpectSound(4);
}

TEST_F(HostsOnGlusterfs, AHostThatHangsHoldsUpTheOtherOnlyUntilTheLockTimeOut) {
    MakePeople("P00001,1\nP00002,2\n");
    StartBoth();
    ASSERT_FALSE(HasFatalFailure());
    // Host A stands on record 1, then hangs there.
    ASSERT_TRUE(a_.Ok("[SetRecordPos(1)]"));
    ASSERT_EQ(a_.Ask("GET_RECORD"), RecordOf("P00001", 1));
    server_a_.Kill(SIGSTOP);
    const std::string replace = "[SetRecordPos(1)][SetFieldPosByNumber(2)][ReplaceFieldData(77)][ReplaceRecord]";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b_.Exec(replace).accepted());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(b_.Ask("GET_ERROR_TEXT"), "Cannot replace record 1");
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait was not cut short";
    EXPECT_NE(server_b_.err().find("PEOPLE.DBF"), std::string::npos) << server_b_.err();
    // Host A goes for good, and its locks with it: the replacement goes through.
    server_a_.Kill(SIGKILL);
    EXPECT_EQ(server_a_.Wait(5000), 128 + SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return b_.Exec(replace).accepted(); }, 10000)) << b_.Ask("GET_ERROR_TEXT");
    EXPECT_EQ(UtilOn(host_b_, {"dump", "PEOPLE.DBF"}).out, "1| |P00001|    77\n2| |P00002|     2\n");
    ExpectSound(2);
}

}  // namespace
}  // namespace e2e
