// A journal is trusted only as far as it names what a write of this engine changes: its own data
// file and index files beside it, by plain name, with regions inside their lengths. A journal
// planted by anyone who may write in one folder, naming files elsewhere or files that are no
// index, is kept aside and nothing is written; the data file still opens.
#include <sys/stat.h>

#include <filesystem>

#include "engine/journal/j4journal.h"
#include "tests/engine/journal/journal_fixture.h"

namespace journal_test {
namespace {

namespace fs = std::filesystem;

// One file of a journal as the layout at the top of j4journal.cpp describes it.
struct JFile {
    std::string name;
    int32_t before = -1, after = -1;
    std::string mark_before, mark_after;
    std::vector<std::pair<int32_t, std::string>> regions;
};

void put(std::string& out, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>(v >> (8 * k));
}

std::string compose(const std::vector<JFile>& files) {
    std::string body;
    put(body, static_cast<uint32_t>(files.size()), 2);
    for (const JFile& f : files) {
        put(body, static_cast<uint32_t>(f.name.size()), 2);
        body += f.name;
        put(body, static_cast<uint32_t>(f.before), 4);
        put(body, static_cast<uint32_t>(f.after), 4);
        put(body, static_cast<uint32_t>(f.mark_before.size()), 2);
        body += f.mark_before + f.mark_after;
        put(body, static_cast<uint32_t>(f.regions.size()), 4);
        for (const auto& [offset, bytes] : f.regions) {
            put(body, static_cast<uint32_t>(offset), 4);
            put(body, static_cast<uint32_t>(bytes.size()), 4);
            body += bytes;
        }
    }
    std::string out = "MORVAJ01";
    put(out, static_cast<uint32_t>(16 + body.size()), 4);
    put(out, j4checksum(reinterpret_cast<const uint8_t*>(body.data()), body.size()), 4);
    return out + body;
}

class PlantedJournals : public JournalTest {
  protected:
    // Every file of both folders, byte for byte.
    std::map<std::string, std::string> everything() const {
        std::map<std::string, std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.is_regular_file()) all[e.path().string()] = morva_test::read_file(e.path().string());
        }
        return all;
    }
};

TEST_F(PlantedJournals, OnlyTheDataFileAndIndexesBesideItByPlainNameAreWritten) {
    build(kScenarios[0]);
    // Another drive's folder holds an index and a file of another kind.
    const std::string other = path("other");
    fs::create_directory(other);
    fs::copy_file(path("n.ndx"), other + "/victim.ndx");
    morva_test::write_file(other + "/notes.txt", std::string(600, 'n'));
    morva_test::write_file(path("notes.txt"), std::string(600, 'n'));
    // A link beside the data file, into the other folder.
    ASSERT_EQ(::symlink((other + "/victim.ndx").c_str(), path("link.ndx").c_str()), 0);
    setenv("MORVA_DRIVES", ("C=" + dir.path() + ";D=" + other).c_str(), 1);
    dos::load_drive_map();

    const std::string n = morva_test::read_file(path("n.ndx"));
    const std::string header = n.substr(0, ndx::KEY_EXPRESSION);
    const std::string zeros(512, '\0');
    const std::string notes_mark(ndx::KEY_EXPRESSION, 'n');
    JFile data;  // a replacement of nothing: the data file part every journal starts with
    auto index = [&](const std::string& name, const std::string& mark, int32_t at, int32_t len) {
        JFile f;
        f.name = name;
        f.mark_before = f.mark_after = mark;
        f.before = f.after = len;
        f.regions.push_back({at, zeros});
        return f;
    };
    const int32_t n_length = static_cast<int32_t>(n.size());
    struct Case {
        const char* what;
        std::vector<JFile> files;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"an index beside the data file by plain name", {data, index("=n.ndx", header, 512, n_length)}, true},
        {"an index on another drive", {data, index("D:\\VICTIM.NDX", header, 512, n_length)}, false},
        {"an index in the parent folder", {data, index("=..\\n.ndx", header, 512, n_length)}, false},
        {"an index through a folder", {data, index("=other\\victim.ndx", header, 512, n_length)}, false},
        {"a file beside it that is no index", {data, index("=notes.txt", notes_mark, 0, 600)}, false},
        {"the data file named again as an index", {data, index("=data.dbf", header, 0, n_length)}, false},
        {"a region at a negative offset", {data, index("=n.ndx", header, -512, n_length)}, false},
        {"a region past the file's lengths", {data, index("=n.ndx", header, n_length, n_length)}, false},
        {"an index through a link into another folder", {data, index("=link.ndx", header, 512, n_length)}, false},
        {"a length before the write above the length after it",
         {data, [&] {
              JFile f = index("=n.ndx", header, 512, n_length);
              f.before = n_length + 512 * 100;
              return f;
          }()},
         false},
        {"another file first", {index("=n.ndx", header, 512, n_length)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(kScenarios[0]);
        morva_test::write_file(path("DATA.DBF-journal"), compose(c.files));
        const auto before = everything();

        testing::internal::CaptureStderr();
        const int16_t df = d4open_file("DATA");
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_GE(df, 0) << "the data file no longer opens: " << said;
        const auto after = everything();
        if (c.applied) {
            EXPECT_EQ(morva_test::read_file(path("n.ndx")).substr(512, 512), zeros) << said;
        } else {
            EXPECT_NE(said.find("kept aside"), std::string::npos) << said;
            EXPECT_TRUE(fs::exists(path("DATA.DBF-journal-kept")));
            EXPECT_FALSE(fs::exists(path("DATA.DBF-journal")));
            for (const auto& [file, bytes] : before) {
                if (file.find("DATA.DBF-journal") != std::string::npos) continue;
                EXPECT_TRUE(after.count(file) && after.at(file) == bytes) << file << " was written";
            }
        }
        d4close_all();
        std::remove(path("DATA.DBF-journal-kept").c_str());
    }
}

// A link in the journal's place, into another folder's file: no write goes there, and no opener
// reads it as a journal.
TEST_F(PlantedJournals, AJournalThatIsALinkIntoAnotherFolderIsNeitherWrittenNorRead) {
    setenv("MORVA_SYNC", "off", 1);
    build(kScenarios[0]);
    const std::string other = path("other");
    fs::create_directory(other);
    fs::copy_file(path("data.dbf"), other + "/victim.dbf");
    ASSERT_EQ(::symlink((other + "/victim.dbf").c_str(), path("DATA.DBF-journal").c_str()), 0);
    const auto before = everything();
    dos::mutable_settings().sync = dos::SyncMode::off;
    testing::internal::CaptureStderr();
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_GE(i4open_file("U"), 0);
    ASSERT_EQ(d4goto(1), 0);
    f4field_replace(f4field_by_name("NAME"), "K99");
    EXPECT_EQ(d4write_record(0), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("DATA.DBF-journal leads into another folder"), std::string::npos) << said;
    i4unlock_all();
    d4close_all();
    for (const auto& [file, bytes] : everything()) {
        if (file.size() >= 8 && file.substr(file.size() - 8) == "data.dbf") continue;  // its date
        EXPECT_TRUE(before.count(file) && before.at(file) == bytes) << file << " was written";
    }
}

// A write that would change an index lying in another folder cannot be journalled so that the
// next opener finds it: it is refused, and nothing of it reaches the files.
TEST_F(PlantedJournals, AWriteChangingAnIndexOutsideTheDataFilesFolderIsRefused) {
    setenv("MORVA_SYNC", "off", 1);
    build(kScenarios[0]);
    const std::string idx = path("idx");
    ASSERT_EQ(::mkdir(idx.c_str(), 0755), 0);
    ASSERT_EQ(std::rename(path("n.ndx").c_str(), (idx + "/n.ndx").c_str()), 0);
    setenv("MORVA_DRIVES", ("C=" + dir.path() + ";D=" + idx).c_str(), 1);
    dos::load_drive_map();
    dos::mutable_settings().sync = dos::SyncMode::off;
    // And one beside it that is a link into that folder.
    ASSERT_EQ(::symlink((idx + "/n.ndx").c_str(), path("linked.ndx").c_str()), 0);
    const auto before = everything();
    for (const char* name : {"D:\\N", "LINKED"}) {
        SCOPED_TRACE(name);
        ASSERT_GE(d4open_file("DATA"), 0);
        ASSERT_GE(i4open_file("U"), 0);
        ASSERT_GE(i4open_file(name), 0);
        ASSERT_EQ(d4goto(1), 0);
        f4field_replace(f4field_by_name("NAME"), "K99");
        testing::internal::CaptureStderr();
        EXPECT_EQ(d4write_record(0), -1);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("does not lie beside"), std::string::npos) << said;
        i4unlock_all();
        EXPECT_EQ(d4record_count(), kScenarios[0].rows);
        d4close_all();
    }
    for (const auto& [file, bytes] : everything()) {
        if (file.find("journal") != std::string::npos) continue;
        const std::string& was = before.count(file) ? before.at(file) : "";
        // Closing sets the date of last update, bytes 1 to 3 of the data file.
        if (file.size() >= 8 && file.substr(file.size() - 8) == "data.dbf") {
            EXPECT_TRUE(bytes.substr(4) == was.substr(4)) << file << " was written";
        } else {
            EXPECT_TRUE(bytes == was) << file << " was written";
        }
    }
}

}  // namespace
}  // namespace journal_test
