// Data generation (see dataset.h). Every value is a function of the record number, so the engine
// files and the SQLite table hold the same rows, and rows appended later are known in advance.
#include "bench/dataset.h"

#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "engine/expr/e4expr.h"

namespace bench {
namespace {

// A bijection on 64 bits (the splitmix64 finaliser): distinct records get distinct codes.
uint64_t Mix(uint64_t x) {
    // Each step can be undone: the addition wraps modulo 2^64, the xor with a shifted copy leaves
    // the top bits to recover the rest, and the multipliers are odd. An even multiplier would let
    // two records share a CODE, whose index is unique.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Days since 1970-01-01 to year, month, day (proleptic Gregorian).
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
    // Counts from 1 March of year 0, which puts a leap day at the end of the counted year. Traced
    // for -62091: z = 657377, era 4, doe 72989, yoe 199, doy 306, mp 10, hence day 1, month 1 and
    // year 199 + 1600 + 1 = 1800.
    z += 719468;
    // Division rounds toward zero, so a negative z is moved down first: -1 then falls in era -1
    // and doe stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, five months take 153 days. mp is 0 for March and 11 for February, so January
    // and February belong to the next calendar year, which the last line adds.
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

// DateOf adds 0 to 199999 days to this and so ends in 2347: every year has four digits and the
// date keeps its eight characters.
constexpr int64_t kFirstDay = -62091;  // 1800-01-01
constexpr int64_t kDaySpan = 200000;   // about five records per date in a million

// Returns false in every case, so that a caller can report and give up in one expression.
bool Fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    return false;
}

// An NDX key with its record: `key` holds the key's bytes (the 8 bytes of a double for a
// numeric index).
struct Entry {
    std::string key;
    int32_t record;
};

std::string NumberKey(double value) {
    std::string k(8, '\0');
    std::memcpy(k.data(), &value, 8);
    return k;
}

double KeyNumber(const std::string& key) {
    double d;
    std::memcpy(&d, key.data(), 8);
    return d;
}

void Put16(std::vector<uint8_t>& v, size_t at, int32_t x) {
    v[at] = static_cast<uint8_t>(x & 0xFF);
    v[at + 1] = static_cast<uint8_t>((x >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& v, size_t at, int32_t x) {
    Put16(v, at, x & 0xFFFF);
    Put16(v, at + 2, (x >> 16) & 0xFFFF);
}

// Builds the tree bottom-up as a freshly made index holds it: full leaves in key order, then
// interior levels whose entries carry the greatest key of their child and whose last child has
// no key, the children spread evenly so that no interior block is left with a single child.
bool WriteNdx(const std::string& path, const std::string& expression, bool numeric, bool unique,
              std::vector<Entry>& entries) {
    // The callers fill entries in record order, and a stable sort keeps that order among equal
    // keys. The caller's own vector is reordered.
    std::stable_sort(entries.begin(), entries.end(), [numeric](const Entry& a, const Entry& b) {
        return numeric ? KeyNumber(a.key) < KeyNumber(b.key) : a.key < b.key;
    });
    // The first key's length stands for all of them: put_entry copies this many bytes from each
    // key, so keys of mixed length must not be passed.
    const int key_length =
        numeric ? 8 : static_cast<int>(entries.empty() ? 1 : entries[0].key.size());
    // Child and record number take 4 bytes each, then comes the key, rounded up to a multiple of
    // 4: 16 bytes for a numeric key, 28 for one of 20 characters.
    const int entry_length = (key_length + 8 + 3) / 4 * 4;
    // The entry count takes the first 4 bytes of the 512. The rest holds 31 numeric entries (496
    // bytes) or 18 of 20 characters (504), so the 4-byte number of a trailing child still fits
    // behind a full set.
    const int capacity = 508 / entry_length;
    // Block 0 is the header, filled in last, once the root and the number of blocks are known.
    std::vector<uint8_t> file(512, 0);
    // Growing the vector may move it, so blocks are handed out as numbers and put_entry works out
    // the place each time.
    auto new_block = [&file]() {
        const int32_t b = static_cast<int32_t>(file.size() / 512);
        file.resize(file.size() + 512, 0);
        return b;
    };
    auto put_entry = [&](int32_t block, int i, int32_t child, int32_t record,
                         const std::string& key) {
        const size_t at =
            static_cast<size_t>(block) * 512 + 4 + static_cast<size_t>(i) * entry_length;
        Put32(file, at, child);
        if (key.empty()) return;  // a trailing child: its number only
        Put32(file, at + 4, record);
        std::memcpy(&file[at + 8], key.data(), static_cast<size_t>(key_length));
    };
    struct Node {
        int32_t block;
        // Points into entries, or at none, so entries must stay as sorted until the levels are
        // built.
        const std::string* last_key;
    };
    std::vector<Node> level;
    const std::string none;
    // Without records there is still one leaf, with a count of 0, for the header to name as root.
    if (entries.empty()) level.push_back({new_block(), &none});
    for (size_t i = 0; i < entries.size(); i += static_cast<size_t>(capacity)) {
        const int32_t b = new_block();
        const size_t n = std::min<size_t>(static_cast<size_t>(capacity), entries.size() - i);
        Put16(file, static_cast<size_t>(b) * 512, static_cast<int32_t>(n));
        // Leaf entries carry child 0 and a real record number; interior entries carry a child and
        // record 0.
        for (size_t j = 0; j < n; ++j)
            put_entry(b, static_cast<int>(j), 0, entries[i + j].record, entries[i + j].key);
        level.push_back({b, &entries[i + n - 1].key});
    }
    while (level.size() > 1) {
        std::vector<Node> up;
        // Rounded up, as a block with capacity keys has capacity + 1 children: 33 leaves at a
        // capacity of 31 need (33 + 31) / 32 = 2 blocks.
        const size_t blocks = (level.size() + capacity) / (capacity + 1);
        for (size_t i = 0, k = 0; i < level.size(); ++k) {
            const int32_t b = new_block();
            // Shares the children left among the blocks left: 33 over 2 blocks gives 16, then 17.
            // Filling the first with 32 would leave the second a single child.
            const size_t n = (level.size() - i) / (blocks - k);
            // The trailing child is not counted, so a block with 17 children records 16.
            Put16(file, static_cast<size_t>(b) * 512, static_cast<int32_t>(n - 1));
            for (size_t j = 0; j < n; ++j) {
                put_entry(b, static_cast<int>(j), level[i + j].block, 0,
                          j + 1 < n ? *level[i + j].last_key : none);
            }
            // The key omitted from this block is still the greatest below it, so it goes up for
            // the parent to use.
            up.push_back({b, level[i + n - 1].last_key});
            i += n;
        }
        level = up;
    }
    Put32(file, 0, level[0].block);
    Put32(file, 4, static_cast<int32_t>(file.size() / 512));
    Put16(file, 12, key_length);
    Put16(file, 14, capacity);
    Put16(file, 16, numeric ? 1 : 0);
    Put16(file, 18, entry_length);
    Put16(file, 22, unique ? 1 : 0);
    // The copy stops at 255 bytes, so at least one zero of the cleared header follows the
    // expression.
    std::memcpy(&file[24], expression.data(), std::min<size_t>(expression.size(), 255));
    FILE* out = std::fopen(path.c_str(), "wb");
    bool ok = out && std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // fclose stands first so that the file is closed even after a short write; buffered data may
    // also fail to be written only here.
    if (out) ok = std::fclose(out) == 0 && ok;
    return ok || Fail("cannot write " + path);
}

// SQLite allocates the message, so it must be released with sqlite3_free once Fail has printed it.
bool Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    Fail(std::string("sqlite: ") + sql + ": " + (error ? error : "?"));
    sqlite3_free(error);
    return false;
}

}  // namespace

// The largest 64-bit number has 20 digits, so zero padding gives each code exactly kCodeWidth
// characters and makes text order equal numeric order.
std::string CodeOf(int64_t record) {
    char text[32];
    std::snprintf(text, sizeof text, "%020llu",
                  static_cast<unsigned long long>(Mix(static_cast<uint64_t>(record))));
    return std::string(text, kCodeWidth);
}

// The xor feeds Mix another input than CodeOf does. Without it the amount would be the last two
// digits of the record's own CODE.
int AmountOf(int64_t record) {
    return static_cast<int>(Mix(static_cast<uint64_t>(record) ^ 0xA5A5A5A5ull) % 100);
}

std::string DateOf(int64_t record) {
    const uint64_t h = Mix(static_cast<uint64_t>(record) * 31 + 7);
    int y, m, d;
    CivilFromDays(kFirstDay + static_cast<int64_t>(h % kDaySpan), &y, &m, &d);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", y, m, d);
    return text;
}

std::string RecordOf(int64_t record) {
    char text[kRecordWidth + 1];
    std::snprintf(text, sizeof text, " %s%*d%s", CodeOf(record).c_str(), kAmountWidth,
                  AmountOf(record), DateOf(record).c_str());
    return std::string(text, kRecordWidth);
}

namespace {

struct Descriptor {
    // At most 10 characters, since the type is stored at offset 11 and a zero byte has to end the
    // name.
    const char* name;
    char type;
    int width;
};

// A DBF file of `count` records, each `row(r)` of `width` bytes.
template <typename Row>
bool WriteDbfOf(const std::string& path, const std::vector<Descriptor>& fields, int width,
                int32_t count, Row row) {
    const int header_length = 32 + 32 * static_cast<int>(fields.size()) + 1;
    std::string header(static_cast<size_t>(header_length), '\0');
    header[0] = 0x03;
    // The date is fixed, not today's, so the same count gives the same bytes whenever the file is
    // made.
    header[1] = 124;  // 2024-01-01
    header[2] = 1;
    header[3] = 1;
    for (int k = 0; k < 4; ++k) header[4 + k] = static_cast<char>((count >> (8 * k)) & 0xFF);
    header[8] = static_cast<char>(header_length & 0xFF);
    header[9] = static_cast<char>(header_length >> 8);
    header[10] = static_cast<char>(width & 0xFF);
    header[11] = static_cast<char>(width >> 8);
    for (size_t k = 0; k < fields.size(); ++k) {
        char* d = header.data() + 32 + 32 * k;
        std::memcpy(d, fields[k].name, std::strlen(fields[k].name));
        d[11] = fields[k].type;
        d[16] = static_cast<char>(fields[k].width);
    }
    header[static_cast<size_t>(header_length) - 1] = 0x0D;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return Fail("cannot create " + path);
    std::string chunk = header;
    chunk.reserve(1 << 20);
    bool ok = true;
    for (int32_t r = 1; r <= count && ok; ++r) {
        chunk += row(r);
        // Written out as soon as another row might not fit, so the string stays within its
        // reserved 1 MiB.
        if (chunk.size() >= (1 << 20) - static_cast<size_t>(width)) {
            ok = std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
            chunk.clear();
        }
    }
    chunk += '\x1A';
    ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
    ok = std::fclose(out) == 0 && ok;
    return ok || Fail("cannot write " + path);
}

std::string PersonOf(int64_t record) {
    char text[kPeopleWidth + 1];
    std::snprintf(text, sizeof text, " %s%*d", NameOf(record).c_str(), kAgeWidth, AgeOf(record));
    return std::string(text, kPeopleWidth);
}

}  // namespace

// A value below 2^60 has at most 19 digits, so N and the padded digits fill the 20 characters and
// nothing is cut off.
std::string NameOf(int64_t record) {
    char text[32];
    // Multiplying by an odd number is a bijection modulo 2^60: distinct records, distinct names.
    const uint64_t spread = (static_cast<uint64_t>(record) * 0x9E3779B97F4A7C15ull) & ((1ull << 60) - 1);
    std::snprintf(text, sizeof text, "N%019llu", static_cast<unsigned long long>(spread));
    return std::string(text, kNameWidth);
}

int AgeOf(int64_t record) {
    return 18 + static_cast<int>(Mix(static_cast<uint64_t>(record) ^ 0xA9E) % 73);
}

// NameOf starts its names with N, so an M cannot clash with them. The new names also sort before
// all the old ones, so each changed key moves to the front part of the index.
std::string NewNameOf(int64_t record) {
    char text[32];
    std::snprintf(text, sizeof text, "M%019lld", static_cast<long long>(record));
    return std::string(text, kNameWidth);
}

// Moves the age on by 1 to 72 places in a ring of 73, so it cannot come back to itself. Age 90
// with record 144 gives 18 + (72 + 1 + 0) % 73 = 18.
int NewAgeOf(int64_t record) {
    return 18 + (AgeOf(record) - 18 + 1 + static_cast<int>(record % 72)) % 73;
}

bool WritePeopleFolder(const std::string& dir, int32_t count) {
    std::filesystem::create_directories(dir);
    if (!WriteDbfOf(dir + "/" + kPeopleDbf, {{"NAME", 'C', kNameWidth}, {"AGE", 'N', kAgeWidth}},
                    kPeopleWidth, count, PersonOf))
        return false;
    std::vector<Entry> names(static_cast<size_t>(count)), ages(static_cast<size_t>(count));
    for (int32_t r = 1; r <= count; ++r) {
        names[r - 1] = {NameOf(r), r};
        ages[r - 1] = {NumberKey(AgeOf(r)), r};
    }
    if (!WriteNdx(dir + "/" + kNameNdx, "NAME", false, true, names) ||
        !WriteNdx(dir + "/" + kAgeNdx, "AGE", true, false, ages))
        return false;
    const std::string path = dir + "/" + kPeopleDb;
    // CREATE TABLE would fail on a table left from an earlier run, and SQLite could play a
    // leftover journal back into the new file.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return Fail("cannot create " + path);
    }
    // Without journal or syncing the fill is fast but cannot be rolled back; the next run starts
    // again from a removed file.
    bool ok = Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;") &&
              Exec(db, "CREATE TABLE p(name TEXT NOT NULL, age INTEGER)") && Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO p(rowid, name, age) VALUES(?,?,?)", -1, &insert,
                                  nullptr) == SQLITE_OK;
    for (int32_t r = 1; r <= count && ok; ++r) {
        const std::string name = NameOf(r);
        sqlite3_bind_int(insert, 1, r);
        // SQLITE_TRANSIENT makes SQLite take its own copy, as name is gone after this pass.
        sqlite3_bind_text(insert, 2, name.data(), kNameWidth, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, AgeOf(r));
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // The indexes are made after the rows, which is cheaper than updating them per insert, and
    // ANALYZE comes after the indexes so that its statistics cover them.
    ok = ok && Exec(db, "COMMIT") && Exec(db, "CREATE UNIQUE INDEX p_name ON p(name)") &&
         Exec(db, "CREATE INDEX p_age ON p(age)") && Exec(db, "ANALYZE") &&
         Exec(db, "PRAGMA journal_mode=DELETE");
    sqlite3_close(db);
    return ok || Fail("cannot fill " + path);
}

bool WriteDbf(const std::string& path, int32_t count) {
    // 32 bytes, three field descriptors of 32 and the closing 0x0D: 129 bytes, which must match
    // the fields listed below.
    std::string header(kHeaderLength, '\0');
    header[0] = 0x03;
    header[1] = 124;  // 2024-01-01
    header[2] = 1;
    header[3] = 1;
    for (int k = 0; k < 4; ++k) header[4 + k] = static_cast<char>((count >> (8 * k)) & 0xFF);
    header[8] = static_cast<char>(kHeaderLength & 0xFF);
    header[9] = static_cast<char>(kHeaderLength >> 8);
    header[10] = static_cast<char>(kRecordWidth & 0xFF);
    header[11] = static_cast<char>(kRecordWidth >> 8);
    struct Descriptor {
        const char* name;
        char type;
        int width;
    };
    const Descriptor fields[3] = {
        {"CODE", 'C', kCodeWidth}, {"AMOUNT", 'N', kAmountWidth}, {"SOLDON", 'D', kDateWidth}};
    for (int k = 0; k < 3; ++k) {
        char* d = header.data() + 32 + 32 * k;
        std::memcpy(d, fields[k].name, std::strlen(fields[k].name));
        d[11] = fields[k].type;
        d[16] = static_cast<char>(fields[k].width);
    }
    header[kHeaderLength - 1] = 0x0D;

    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return Fail("cannot create " + path);
    std::string chunk = header;
    chunk.reserve(1 << 20);
    bool ok = true;
    for (int32_t r = 1; r <= count && ok; ++r) {
        chunk += RecordOf(r);
        if (chunk.size() >= (1 << 20) - kRecordWidth) {
            ok = std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
            chunk.clear();
        }
    }
    chunk += '\x1A';
    ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
    ok = std::fclose(out) == 0 && ok;
    return ok || Fail("cannot write " + path);
}

bool WriteCodeNdx(const std::string& path, int32_t count) {
    std::vector<Entry> entries(static_cast<size_t>(count));
    for (int32_t r = 1; r <= count; ++r) entries[r - 1] = {CodeOf(r), r};
    return WriteNdx(path, "CODE", false, true, entries);
}

// A date key is the day number as a double, so the index is numeric although SOLDON is stored as
// text.
bool WriteDateNdx(const std::string& path, int32_t count) {
    std::vector<Entry> entries(static_cast<size_t>(count));
    for (int32_t r = 1; r <= count; ++r) {
        double day = 0;
        // The engine's own conversion, so that the keys are exactly the ones it would build.
        if (c4date_to_day(DateOf(r).c_str(), &day) != 0) return Fail("bad date " + DateOf(r));
        entries[r - 1] = {NumberKey(day), r};
    }
    return WriteNdx(path, "SOLDON", true, false, entries);
}

// In a million records each amount has about 10,000 entries, so its run of equal keys, in record
// order, spans hundreds of leaves.
bool WriteAmountNdx(const std::string& path, int32_t count) {
    std::vector<Entry> entries(static_cast<size_t>(count));
    for (int32_t r = 1; r <= count; ++r) entries[r - 1] = {NumberKey(AmountOf(r)), r};
    return WriteNdx(path, "AMOUNT", true, false, entries);
}

bool WriteSqlite(const std::string& path, int32_t count, bool amount_only) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return Fail("cannot create " + path);
    }
    bool ok = Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;") &&
              Exec(db, "CREATE TABLE t(code TEXT NOT NULL, amount INTEGER, soldon TEXT)") &&
              Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t(rowid, code, amount, soldon) VALUES(?,?,?,?)",
                                  -1, &insert, nullptr) == SQLITE_OK;
    for (int32_t r = 1; r <= count && ok; ++r) {
        const std::string code = CodeOf(r), date = DateOf(r);
        sqlite3_bind_int(insert, 1, r);
        sqlite3_bind_text(insert, 2, code.data(), kCodeWidth, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, AmountOf(r));
        sqlite3_bind_text(insert, 4, date.data(), kDateWidth, SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    // The statement must be finalized before sqlite3_close, which refuses to close a connection
    // that still has one. A null statement is accepted.
    sqlite3_finalize(insert);
    ok = ok && Exec(db, "COMMIT") &&
         (amount_only || Exec(db, "CREATE UNIQUE INDEX t_code ON t(code)")) &&
         Exec(db, "CREATE INDEX t_amount ON t(amount)") && Exec(db, "ANALYZE");
    // The measured runs use the default rollback journal; the mode is kept in the file.
    ok = ok && Exec(db, "PRAGMA journal_mode=DELETE");
    sqlite3_close(db);
    return ok || Fail("cannot fill " + path);
}

// Stops at the first file that fails; those already written stay in the folder.
bool WriteDataFolder(const std::string& dir, int32_t count) {
    std::filesystem::create_directories(dir);
    return WriteDbf(dir + "/" + kDbf, count) && WriteCodeNdx(dir + "/" + kCodeNdx, count) &&
           WriteDateNdx(dir + "/" + kDateNdx, count) &&
           WriteAmountNdx(dir + "/" + kAmountNdx, count) &&
           WriteSqlite(dir + "/" + kSqlite, count) &&
           WriteSqlite(dir + "/" + kSqliteAmount, count, true);
}

// A shuffle broken off after count steps: step k swaps a random one of the unused numbers into
// place k, so none can come up twice.
std::vector<int32_t> RandomRecords(int32_t records, int32_t count, uint64_t seed) {
    std::vector<int32_t> all(static_cast<size_t>(records));
    for (int32_t r = 0; r < records; ++r) all[r] = r + 1;
    std::mt19937_64 random(seed);
    // Asking for more than there are returns each record once, so the result may be shorter than
    // count.
    count = std::min(count, records);
    for (int32_t k = 0; k < count; ++k) {
        // The generator's numbers are fixed by the C++ standard but this distribution's are not,
        // so another standard library may give another order for the same seed.
        std::uniform_int_distribution<int32_t> pick(k, records - 1);
        std::swap(all[k], all[pick(random)]);
    }
    all.resize(static_cast<size_t>(count));
    return all;
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail("cannot copy " + from + " to " + to + ": " + ec.message());
    // Written out before the clock starts: the kernel writing back a copy of tens of megabytes
    // during the timed loop would slow whichever side happened to run next.
    ::sync();
    return true;
}

}  // namespace bench
