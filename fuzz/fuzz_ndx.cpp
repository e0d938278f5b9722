// Index files of arbitrary bytes, opened for a small data file, then searched, walked both
// ways, skipped, located, added to and removed from, and used to position the data file.
// Whatever the bytes, every operation ends with a result and an error of the engine's table,
// nothing is fatal, and closing gives every block and handle back.
//
// When the file is a sound tree (by the independent checker of the test support) and its keys
// are ordinary (records distinct, no NaN or negative zero), the engine must also agree with a
// model kept beside it: the walk gives the leaf entries in order, searches and skips land
// where the sorted entries say, additions and removals give the results the entries imply, and
// the file written back at unlock is a sound tree holding exactly the model's entries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/ndx_builder.h"

namespace morva_fuzz {

namespace {

constexpr int kMaxWalk = 3000;  // more entries than a fuzzed file of a few blocks holds

std::string data_file() {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 10).field("NUM", 'N', 8, 2).field("DAT", 'D', 8);
    for (int i = 0; i < 30; ++i) {
        char num[16], date[16];
        std::snprintf(num, sizeof num, "%.2f", (i * 37 % 30) - 9.5);
        std::snprintf(date, sizeof date, "%04d%02d%02d", 1990 + i % 7, 1 + i % 12, 1 + i % 28);
        b.row({"K" + std::to_string(100 + (i * 7) % 30), num, i % 5 ? date : ""});
    }
    return b.bytes();
}

bool index_error(int16_t e) {
    return known_engine_error(e) && e != 950;
}

uint64_t fnv(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ULL;
    return h;
}

// The sorted leaf entries and the engine's rules for them.
struct Model {
    ndxb::Tree t;
    std::vector<ndxb::Entry> e;
    bool numeric = false;
    int kl = 0;

    int full_compare(const std::string& a, const std::string& b) const {
        return ndxb::compare(t, a, b);
    }

    // i4search_key: a character key is a text (its length up to a NUL, at most the key length).
    int search(const std::string& key, size_t* at) const {
        size_t length = numeric ? 8 : strnlen(key.data(), static_cast<size_t>(kl));
        for (size_t i = 0; i < e.size(); ++i) {
            int c = numeric ? full_compare(e[i].key, key)
                            : std::memcmp(e[i].key.data(), key.data(), length);
            if (c >= 0) {
                *at = i;
                if (c > 0) return 2;
                return numeric || length == static_cast<size_t>(kl) ? 0 : 1;
            }
        }
        *at = e.size();
        return 3;
    }

    int locate(const std::string& key, int32_t record, size_t* at) const {
        int rc = search(key, at);
        if (rc == 2 || rc == 3) return rc;
        size_t length =
            rc == 1 ? strnlen(key.data(), static_cast<size_t>(kl)) : static_cast<size_t>(kl);
        size_t i = *at;
        for (; i < e.size() && std::memcmp(e[i].key.data(), key.data(), length) == 0; ++i) {
            if (e[i].record == record) {
                *at = i;
                return 0;
            }
        }
        *at = i;
        return i == e.size() ? 4 : 1;
    }

    // Whole keys, as a written record's key must be treated.
    int add(const std::string& key, int32_t record) {
        bool other = false;
        size_t last = 0;
        for (size_t i = 0; i < e.size(); ++i) {
            int c = full_compare(e[i].key, key);
            if (c == 0 && e[i].record == record) return 2;
            if (c == 0) other = true;
            if (c <= 0) last = i + 1;
        }
        if (other && t.unique) return 1;
        e.insert(e.begin() + static_cast<long>(last), {key, record});
        return 0;
    }

    int remove(const std::string& key, int32_t record) {
        for (size_t i = 0; i < e.size(); ++i) {
            if (e[i].record == record && full_compare(e[i].key, key) == 0) {
                e.erase(e.begin() + static_cast<long>(i));
                return 0;
            }
        }
        return 1;
    }
};

bool ordinary_key(const Model& m, const std::string& key) {
    if (!m.numeric) return true;
    double d = ndxb::key_number(key);
    return std::isfinite(d) && !(d == 0 && std::signbit(d));
}

struct Run {
    int16_t n = -1;
    bool strict = false;
    Model m;
    std::mt19937_64 rng;

    std::string current_key() const {
        char* entry = b4current_entry(n);
        return entry ? std::string(entry + ndx::KEY, static_cast<size_t>(m.kl)) : std::string();
    }

    // A key buffer as the engine reads it: key_length bytes, then a NUL.
    static std::string buffer(const std::string& key) { return key + std::string(8, '\0'); }

    std::string some_key() {
        int kind = static_cast<int>(rng() % 4);
        if (kind < 2 && !m.e.empty()) {
            std::string k = m.e[rng() % m.e.size()].key;
            if (kind == 1) {
                // A neighbour of an existing key.
                size_t at = rng() % k.size();
                k[at] = static_cast<char>(k[at] + (rng() % 2 ? 1 : -1));
            }
            return k;
        }
        std::string k(static_cast<size_t>(m.kl), ' ');
        if (m.numeric) {
            double d = static_cast<double>(static_cast<int64_t>(rng() % 4000) - 2000) / 4;
            std::memcpy(k.data(), &d, 8);
        } else {
            for (char& c : k) c = static_cast<char>('A' + rng() % 4);
            if (kind == 3) k[rng() % k.size()] = ' ';
        }
        return k;
    }

    std::string walk() {
        std::vector<int32_t> got;
        int16_t rc = i4first_key(n);
        if (rc == 0) {
            do {
                got.push_back(i4current_record(n));
            } while (i4skip(n, 1) == 1 && got.size() < kMaxWalk);
        }
        if (!strict) return "";
        if (rc != (m.e.empty() ? 3 : 0)) return "first key gave " + std::to_string(rc);
        std::vector<int32_t> want;
        for (const auto& x : m.e) want.push_back(x.record);
        if (got != want) return "walk differs from the tree's leaf entries";

        got.clear();
        rc = i4last_key(n);
        if (rc == 0) {
            do {
                got.push_back(i4current_record(n));
            } while (i4skip(n, -1) == -1 && got.size() < kMaxWalk);
        }
        std::reverse(want.begin(), want.end());
        if (got != want) return "backward walk differs from the tree's leaf entries";
        return "";
    }

    std::string skips() {
        for (int round = 0; round < 8; ++round) {
            const int32_t size = static_cast<int32_t>(m.e.size());
            int32_t from = size ? static_cast<int32_t>(rng() % size) : 0;
            int32_t by = static_cast<int32_t>(rng() % 40) - 20;
            if (rng() % 8 == 0) by = by * 100000;
            int16_t rc = i4first_key(n);
            int32_t moved = rc == 0 ? i4skip(n, from) : 0;
            int32_t on = i4current_record(n);
            int32_t moved_by = rc == 0 ? i4skip(n, by) : 0;
            if (!strict || size == 0) continue;
            if (moved != from || on != m.e[from].record)
                return "skip " + std::to_string(from) + " from the first key moved " +
                       std::to_string(moved) + " onto record " + std::to_string(on);
            int32_t want = by >= 0 ? std::min(by, size - 1 - from) : std::max(by, -from);
            if (moved_by != want)
                return "skip " + std::to_string(by) + " from entry " + std::to_string(from) +
                       " of " + std::to_string(size) + " moved " + std::to_string(moved_by);
            if (want == by && i4current_record(n) != m.e[from + by].record)
                return "skip " + std::to_string(by) + " from entry " + std::to_string(from) +
                       " stands on the wrong record";
        }
        return "";
    }

    std::string searches() {
        for (int round = 0; round < 12; ++round) {
            std::string key = some_key();
            if (!m.numeric && rng() % 4 == 0) key.resize(rng() % key.size());  // a partial key
            std::string b = buffer(key);
            int16_t rc = i4search_key(n, b.data());
            int32_t record = rc >= 0 && rc <= 2 ? i4current_record(n) : 0;
            int32_t wanted_record = m.e.empty() ? 1 : m.e[rng() % m.e.size()].record;
            size_t at_locate = 0;
            int16_t located = i4locate_entry(n, b.data(), wanted_record);
            int32_t located_record = located == 0 || located == 1 ? i4current_record(n) : 0;
            if (!strict || !ordinary_key(m, b)) continue;
            size_t at = 0;
            int want = m.search(b, &at);
            if (rc != want)
                return "search gave " + std::to_string(rc) + ", the entries say " +
                       std::to_string(want);
            if (want <= 2 && record != m.e[at].record)
                return "search stands on record " + std::to_string(record) + ", not " +
                       std::to_string(m.e[at].record);
            int want_locate = m.locate(b, wanted_record, &at_locate);
            if (located != want_locate)
                return "locate of record " + std::to_string(wanted_record) + " gave " +
                       std::to_string(located) + ", the entries say " + std::to_string(want_locate);
            if ((want_locate == 0 || want_locate == 1) && located_record != m.e[at_locate].record)
                return "locate stands on record " + std::to_string(located_record) + ", not " +
                       std::to_string(m.e[at_locate].record);
        }
        return "";
    }

    std::string changes() {
        std::set<int32_t> records;
        for (const auto& x : m.e) records.insert(x.record);
        // New entries take record numbers no entry has, so every record stays indexed once.
        int32_t next_record = 1;
        auto fresh_record = [&]() {
            while (records.count(next_record)) ++next_record;
            records.insert(next_record);
            return next_record;
        };
        const int rounds = static_cast<int>(rng() % 40);
        for (int round = 0; round < rounds; ++round) {
            std::string key = some_key();
            if (strict && !ordinary_key(m, key)) continue;
            const bool add = m.e.empty() || rng() % 3 != 0;
            ndxb::Entry removed;
            if (!add) {
                const ndxb::Entry& x = m.e[rng() % m.e.size()];
                removed.key = rng() % 5 ? x.key : key;
                removed.record = rng() % 6 ? x.record : x.record + 1;
                key = removed.key;
            }
            // A written record's key is its whole key_length bytes, NUL bytes and all (a
            // character field of a zero-filled record holds nothing else).
            const char* what = "";
            if (!m.numeric && std::memchr(key.data(), 0, key.size()) != nullptr) {
                what = "nul-keys: ";
                if (!checking("nul-keys")) strict = false;
            }
            if (add) {
                int32_t record = fresh_record();
                // A written record's entry is placed by the upper-bound descent; the walk
                // that also looks for the record must give the same results.
                int16_t rc = rng() % 2 ? i4add_key(n, buffer(key).data(), record)
                                       : i4insert_key(n, buffer(key).data(), record);
                if (!strict) continue;
                int want = m.add(key, record);
                if (rc != want)
                    return what + std::string("adding record ") + std::to_string(record) +
                           " gave " + std::to_string(rc) + ", the entries say " +
                           std::to_string(want) + " (error " + std::to_string(g4.u4last_error) +
                           ")";
            } else {
                int16_t rc = i3remove(n, buffer(key).data(), removed.record);
                if (!strict) continue;
                int want = m.remove(key, removed.record);
                if (rc != want)
                    return what + std::string("removing record ") + std::to_string(removed.record) +
                           " gave " + std::to_string(rc) + ", the entries say " +
                           std::to_string(want);
            }
        }
        return "";
    }

    // The data file in index order.
    void positions() {
        d4top();
        for (int i = 0; i < 40 && d4skip(1) == 0; ++i) {
        }
        d4bottom();
        d4skip(-3);
        d4skip(-100);
        d4skip(100);
        std::string key = some_key();
        d4seek(m.numeric ? "12.5" : key.c_str());
        d4seek("19940307");
        d4skip(1);
    }
};

}  // namespace

std::string ndx(const uint8_t* data, size_t size) {
    static const std::string dbf_bytes = data_file();
    fresh_engine();
    write_scratch("data.dbf", dbf_bytes);
    write_scratch("fuzz.ndx", data, size);
    const std::string path = scratch_dir() + "/fuzz.ndx";

    if (d4open_file("DATA") < 0) return "the data file does not open";
    Run run;
    run.rng.seed(fnv(data, size));
    std::string fault;
    g4.u4last_error = 0;
    run.n = i4open_file("FUZZ");
    if (run.n < 0) {
        if (!index_error(g4.u4last_error))
            fault = "open failed with error " + std::to_string(g4.u4last_error);
        if (d4selected()->index_list != -1 || d4selected()->selected_index != -1)
            fault += " a failed open left an index on the data file";
    } else {
        run.m.t = ndxb::read_tree(std::vector<uint8_t>(data, data + size));
        run.m.e = run.m.t.entries;
        run.m.numeric = i4key_form(i4ptr(run.n)) != 0;
        run.m.kl = i4key_length(run.n);
        run.strict = run.m.t.error.empty();
        std::set<int32_t> records;
        for (const auto& x : run.m.e) {
            if (!records.insert(x.record).second || !ordinary_key(run.m, x.key)) run.strict = false;
        }

        fault = run.walk();
        if (fault.empty()) fault = run.skips();
        if (fault.empty()) fault = run.searches();
        if (fault.empty()) fault = run.changes();
        if (fault.empty()) {
            int16_t rc = i4unlock_file(run.n);
            if (run.strict && rc != 0)
                fault = "unlock failed with error " + std::to_string(g4.u4last_error);
        }
        if (fault.empty() && run.strict) {
            std::string sound = ndxb::check(path, run.m.e);
            if (!sound.empty()) fault = "the file written back: " + sound;
        }
        if (fault.empty()) fault = run.walk();
        if (fault.empty()) run.positions();
        if (fault.empty() && !index_error(g4.u4last_error))
            fault = "error " + std::to_string(g4.u4last_error);
    }
    if (fault.empty()) {
        int16_t rc = d4close_all();
        if (run.strict && rc != 0)
            fault = "close failed with error " + std::to_string(g4.u4last_error);
        // A damaged index may refuse to close; it is given up with its file.
        while (g4.last_opened_file >= 0) d4close_file();
    }
    if (fatal_calls() != 0) fault += " error 950 (fatal)";
    if (fault.empty()) fault = leftovers();
    return fault;
}

}  // namespace morva_fuzz
