// Shared by the journal tests: a data file with a unique index on NAME (u.ndx) and a non-unique
// one on NUM (n.ndx), capacity 4, built for a scenario; the three files' bytes taken and put back;
// and morvautil's index check.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "tests/engine/index/index_fixture.h"
#include "platform/dos/dos_settings.h"
#include "tests/support/temp_dir.h"

namespace journal_test {

using index_test::Row;

inline const std::vector<std::string> kFiles = {"data.dbf", "u.ndx", "n.ndx"};

inline std::vector<Row> rows_of(int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "K%02d", 2 * i + 10);
        rows.push_back({name, static_cast<double>(i % 3), "20240101"});
    }
    return rows;
}

struct Scenario {
    const char* what;
    int rows;
    int16_t leaf_fill, interior_fill;
    int32_t record;  // 0 append
    const char* name;
    double num;
};

// Capacity 4 throughout; the fills decide where the write lands.
inline const Scenario kScenarios[] = {
    {"append into a leaf with room", 6, 2, 2, 0, "K99", 7},
    {"append splitting a leaf", 8, 4, 2, 0, "K99", 1},
    {"append splitting the root", 16, 4, 4, 0, "K99", 1},
    {"replacement moving both keys, splitting", 16, 4, 4, 1, "K41", 2},
    {"replacement of a field no key uses", 6, 2, 2, 2, nullptr, 0},
};

struct Mode {
    const char* what;
    dos::SyncMode sync;
    bool drop_unsynced;
    bool tear;
};

inline const Mode kModes[] = {
    {"off, killed", dos::SyncMode::off, false, false},
    {"off, killed in a torn write", dos::SyncMode::off, false, true},
    {"full, killed", dos::SyncMode::full, false, false},
    {"full, power cut", dos::SyncMode::full, true, false},
    {"full, power cut in a torn write", dos::SyncMode::full, true, true},
};

// Where two sets of the files first differ, for a failure's message ("u.ndx: byte 522 of 1536,
// 0x03 for 0x02"); empty when they are the same.
inline std::string first_difference(const std::map<std::string, std::string>& now,
                                    const std::map<std::string, std::string>& want) {
    for (const auto& [f, bytes] : want) {
        const std::string& got = now.count(f) ? now.at(f) : std::string();
        if (got == bytes) continue;
        size_t k = 0;
        while (k < got.size() && k < bytes.size() && got[k] == bytes[k]) ++k;
        char line[160];
        std::snprintf(line, sizeof line, "%s: byte %zu of %zu (expected %zu long)", f.c_str(), k,
                      got.size(), bytes.size());
        std::string out = line;
        if (k < got.size() && k < bytes.size()) {
            std::snprintf(line, sizeof line, ", 0x%02x for 0x%02x", static_cast<uint8_t>(got[k]),
                          static_cast<uint8_t>(bytes[k]));
            out += line;
        }
        return out;
    }
    return "";
}

class JournalTest : public index_test::IndexTest {
  protected:
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> s;
        for (const std::string& f : kFiles) s[f] = morva_test::read_file(path(f));
        return s;
    }
    void restore(const std::map<std::string, std::string>& s) const {
        for (const auto& [f, bytes] : s) morva_test::write_file(path(f), bytes);
        std::remove(path("DATA.DBF-journal").c_str());
    }

    void build(const Scenario& sc) {
        const std::vector<Row> rows = rows_of(sc.rows);
        ndxb::Options u = options("NAME");
        u.unique = 1;
        ndxb::Options n = options("NUM");
        for (ndxb::Options* o : {&u, &n}) {
            o->leaf_fill = sc.leaf_fill;
            o->interior_fill = sc.interior_fill;
        }
        // A journal the last scenario's writer left whole belongs to other files.
        std::remove(path("DATA.DBF-journal").c_str());
        std::remove(path("DATA.DBF-journal-kept").c_str());
        data(rows).write(path("data.dbf"));
        ASSERT_TRUE(ndxb::write_ndx(path("u.ndx"), u, entries(rows, "NAME")));
        ASSERT_TRUE(ndxb::write_ndx(path("n.ndx"), n, entries(rows, "NUM")));
    }

        // In a child: opens the files, stages the crash, makes the write. Exit 0 when the write was
    // acknowledged (and, with power_cut_after, cuts the power right then), kCrashExit when the
    // seam stopped it, 3 when it was refused.
    // warm_up: an append made first, in the same child with the index locks still held (the
    // journal lock kept), before the crash is staged; warm_up_only stops after it.
    int run_write(const Scenario& sc, const Mode& m, int crash_after, bool power_cut_after,
                  bool warm_up = false, bool warm_up_only = false) {
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = m.sync;
            if (d4open_file("DATA") < 0 || i4open_file("U") < 0 || i4open_file("N") < 0) _exit(4);
            if (warm_up) {
                const double num = 3;
                if (d4goto(1) != 0) _exit(4);
                f4field_replace(f4field_by_name("NAME"), "A00");
                f4field_replace(f4field_by_name("NUM"), &num);
                if (d4write_record(0) != 0) _exit(5);
                if (warm_up_only) _exit(0);
            }
            if (d4goto(sc.record > 0 ? sc.record : 1) != 0) _exit(4);
            if (sc.name) {
                f4field_replace(f4field_by_name("NAME"), sc.name);
                f4field_replace(f4field_by_name("NUM"), &sc.num);
            }
            f4field_replace(f4field_by_name("DAT"), "20251224");
            dos::faults().crash_after = crash_after;
            dos::faults().drop_unsynced = m.drop_unsynced;
            dos::faults().tear_at_crash = m.tear;
            const int16_t rc = d4write_record(sc.record);
            if (rc == 0 && power_cut_after) dos::simulate_crash();
            _exit(rc == 0 ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The next opener: the data file and both indexes opened (and closed) by a fresh engine.
    void open_as_next_opener() {
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            const bool ok = d4open_file("DATA") >= 0 && i4open_file("U") >= 0 &&
                            i4open_file("N") >= 0 && d4close_all() == 0;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string check_index(const std::string& ndx) const {
        const std::string command = std::string(MORVA_BIN_DIR) + "/morvautil check " +
                                    path("data.dbf") + " " + path(ndx) + " 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return "cannot run morvautil";
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        return pclose(p) == 0 ? "" : out;
    }
};

}  // namespace journal_test
