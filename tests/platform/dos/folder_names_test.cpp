// Names in a folder: rename, remove and sync_folder, each a crash point of the fault seam, and a
// staged power cut that undoes the names made, renamed and removed since their folder was last
// synced (drop_unsynced_names), last first, and keeps those synced.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/dos/dos.h"
#include "tests/support/temp_dir.h"

namespace {

using morva_test::read_file;
using morva_test::write_file;

class FolderNames : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("MORVA_DRIVES", ("C=" + dir.path()).c_str(), 1);
        dos::load_drive_map();
        dos::reset_faults();
    }
    // The folder's files and their bytes.
    std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            files[e.path().filename()] = read_file(e.path());
        return files;
    }
    // The steps in a child; its exit code.
    static int in_child(const std::function<void()>& steps) {
        const pid_t pid = fork();
        if (pid == 0) {
            steps();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    morva_test::TempDir dir;
};

TEST_F(FolderNames, RenameRemoveAndFolderSyncDoTheirWorkAndAreCrashPoints) {
    write_file(dir.file("a.dat"), "a");
    write_file(dir.file("b.dat"), "b");
    EXPECT_EQ(dos::rename("C:\\A.DAT", "C:\\B.DAT"), 0);
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"b.dat", "a"}}))
        << "renamed over the file whose name matches without regard to case";
    EXPECT_EQ(dos::remove("C:\\B.DAT"), 0);
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(dos::remove("C:\\B.DAT"), -1);
    EXPECT_EQ(dos::rename("C:\\NONE.DAT", "C:\\B.DAT"), -1);
    EXPECT_EQ(dos::sync_folder("C:\\ANY.DAT"), 0) << "the folder of a name that need not exist";
    EXPECT_EQ(dos::sync_folder("Q:\\ANY.DAT"), -1);
    dos::faults().fail_sync = 1;
    EXPECT_EQ(dos::sync_folder("C:\\ANY.DAT"), -1);

    const struct {
        const char* what;
        std::function<void()> step;
        std::map<std::string, std::string> left;
    } cases[] = {
        // A new name stands as written.
        {"rename", [] { dos::rename("C:\\X.DAT", "C:\\Y.DAT"); }, {{"Y.DAT", "x"}}},
        {"remove", [] { dos::remove("C:\\X.DAT"); }, {}},
        {"folder sync", [] { dos::sync_folder("C:\\X.DAT"); }, {{"x.dat", "x"}}},
    };
    for (const auto& c : cases) {
        for (const auto& [name, bytes] : listing()) std::filesystem::remove(dir.file(name));
        write_file(dir.file("x.dat"), "x");
        EXPECT_EQ(in_child([&] {
                      dos::faults().crash_after = 1;
                      c.step();
                  }),
                  dos::kCrashExit)
            << c.what << ": the process goes on after it";
        EXPECT_EQ(listing(), c.left) << c.what;
    }
}

TEST_F(FolderNames, APowerCutUndoesTheNamesNotYetSyncedAndKeepsTheRest) {
    write_file(dir.file("old.dat"), "old");
    write_file(dir.file("gone.dat"), "gone");
    write_file(dir.file("kept.dat"), "kept");
    write_file(dir.file("moved.dat"), "moved");
    const auto before = listing();
    // Each change not synced comes back undone, the last first: a file made and then renamed
    // over another leaves neither it nor the loss of the other.
    EXPECT_EQ(in_child([] {
                  dos::faults().drop_unsynced = true;
                  dos::faults().drop_unsynced_names = true;
                  const int16_t h = dos::open_always("C:\\NEW.DAT");
                  dos::write_at(h, 0, "new", 3);
                  dos::sync(h);
                  dos::rename("C:\\NEW.DAT", "C:\\OLD.DAT");
                  dos::remove("C:\\GONE.DAT");
                  dos::rename("C:\\MOVED.DAT", "C:\\THERE.DAT");
                  dos::simulate_crash();
              }),
              dos::kCrashExit);
    EXPECT_EQ(listing(), before);
    // Synced, they stay; a change after the sync is undone alone.
    EXPECT_EQ(in_child([] {
                  dos::faults().drop_unsynced = true;
                  dos::faults().drop_unsynced_names = true;
                  const int16_t h = dos::open_always("C:\\NEW.DAT");
                  dos::write_at(h, 0, "new", 3);
                  dos::sync(h);
                  dos::rename("C:\\NEW.DAT", "C:\\OLD.DAT");
                  dos::remove("C:\\GONE.DAT");
                  dos::sync_folder("C:\\OLD.DAT");
                  dos::remove("C:\\KEPT.DAT");
                  dos::simulate_crash();
              }),
              dos::kCrashExit);
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                             {"old.dat", "new"}, {"kept.dat", "kept"}, {"moved.dat", "moved"}}));
    // Without drop_unsynced_names a power cut keeps every name, as before.
    EXPECT_EQ(in_child([] {
                  dos::faults().drop_unsynced = true;
                  dos::remove("C:\\KEPT.DAT");
                  dos::simulate_crash();
              }),
              dos::kCrashExit);
    EXPECT_EQ(listing().count("kept.dat"), 0u);
}

}  // namespace
