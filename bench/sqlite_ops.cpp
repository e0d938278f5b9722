// SQLite doing the same jobs on the same rows, in process, with prepared statements. The
// database uses SQLite's default rollback journal and runs with synchronous=OFF (no fsync, as
// the engine with MORVA_SYNC=off) and SQLite's default page cache; the durable figure uses
// synchronous=FULL.
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/ops.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns a connection. sqlite3_close refuses with SQLITE_BUSY while one of its statements is
// unfinalized, so a Statement must go before its Db: declare the Db first, or reset the statement
// first where both are held by pointer. Closing a null handle does nothing.
struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
};

struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

// Opens without SQLITE_OPEN_CREATE, so a missing database is an error rather than a new empty
// file. The synchronous setting belongs to the connection and not to the file, so it is issued on
// each open.
bool OpenDb(const std::string& path, Db* db, Outcome* out, const char* sync = "OFF") {
    const std::string pragma = std::string("PRAGMA synchronous=") + sync;
    if (sqlite3_open_v2(path.c_str(), &db->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db->db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        out->error = "cannot open " + path + ": " + sqlite3_errmsg(db->db);
        return false;
    }
    return true;
}

bool Prepare(Db& db, const char* sql, Statement* st, Outcome* out) {
    if (sqlite3_prepare_v2(db.db, sql, -1, &st->s, nullptr) == SQLITE_OK) return true;
    out->error = std::string("cannot prepare ") + sql + ": " + sqlite3_errmsg(db.db);
    return false;
}

}  // namespace

// Joins the plan's steps with "; ". A failed open or prepare comes back as error text in the same
// string, so a caller has to look for the wording it expects, such as an index name.
std::string SqlitePlan(const std::string& path, const char* sql) {
    Db db;
    Outcome out;
    if (!OpenDb(path, &db, &out)) return out.error;
    Statement st;
    if (!Prepare(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), &st, &out)) {
        return out.error;
    }
    std::string plan;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        if (!plan.empty()) plan += "; ";
        plan += reinterpret_cast<const char*>(sqlite3_column_text(st.s, 3));
    }
    return plan;
}

const char* const kScanSql = "SELECT code, amount, soldon FROM t ORDER BY code";
const char* const kLookupSql = "SELECT rowid, code, amount, soldon FROM t WHERE code = ?1";

// Walks the rows in code order and checks that order as it goes. The loop ends alike on the last
// row and on a failed step; either shows as a short count.
Outcome IndexSqlite(const Job& job) {
    Outcome out;
    Db db;
    Statement st;
    if (!OpenDb(job.dir + "/" + kSqlite, &db, &out) || !Prepare(db, kScanSql, &st, &out)) {
        return out;
    }
    // Starts as zero bytes, which no code can compare below, so the first row never counts as
    // disorder.
    char previous[kCodeWidth] = {};
    int64_t disorder = 0, bytes = 0;
    const Clock::time_point start = Clock::now();
    while (out.ops < job.count && sqlite3_step(st.s) == SQLITE_ROW) {
        const unsigned char* code = sqlite3_column_text(st.s, 0);
        bytes += sqlite3_column_int(st.s, 1);
        const unsigned char* date = sqlite3_column_text(st.s, 2);
        bytes += date ? date[0] : 0;
        disorder += std::memcmp(code, previous, kCodeWidth) < 0;
        std::memcpy(previous, code, kCodeWidth);
        ++out.ops;
    }
    out.seconds = Since(start);
    if (out.ops != job.count) out.error = "read " + std::to_string(out.ops) + " rows";
    if (disorder) out.error = std::to_string(disorder) + " rows out of order";
    return out;
}

// Each look-up must give the rowid equal to the record number its code was made from; a different
// row and no row both count as wrong.
Outcome SeekSqlite(const Job& job) {
    Outcome out;
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 42);
    std::vector<std::string> codes;
    for (int32_t r : records) codes.push_back(CodeOf(r));
    Db db;
    Statement st;
    if (!OpenDb(job.dir + "/" + kSqlite, &db, &out) || !Prepare(db, kLookupSql, &st, &out)) {
        return out;
    }
    int64_t wrong = 0, bytes = 0;
    const Clock::time_point start = Clock::now();
    for (size_t k = 0; k < codes.size(); ++k) {
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so codes is filled
        // beforehand and outlives the statement.
        sqlite3_bind_text(st.s, 1, codes[k].data(), kCodeWidth, SQLITE_STATIC);
        if (sqlite3_step(st.s) == SQLITE_ROW) {
            wrong += sqlite3_column_int(st.s, 0) != records[k];
            bytes += sqlite3_column_text(st.s, 1)[0] + sqlite3_column_int(st.s, 2);
            const unsigned char* date = sqlite3_column_text(st.s, 3);
            bytes += date ? date[0] : 0;
        } else {
            ++wrong;
        }
        // The statement must be reset before it can be bound again; this also ends the look-up's
        // read transaction.
        sqlite3_reset(st.s);
        ++out.ops;
    }
    out.seconds = Since(start);
    if (wrong) out.error = std::to_string(wrong) + " look-ups missed their row";
    return out;
}

namespace {

// Inserts the rows the engine appends into a copy of `database`: in one transaction, or with
// `each_its_own` one transaction per row, as durable as the engine's append.
Outcome Insert(const Job& job, const char* database, const char* sync, bool each_its_own) {
    Outcome out;
    const std::string work = job.dir + "/work";
    std::filesystem::create_directories(work);
    const std::string path = work + "/" + database;
    // A journal left by an interrupted run would be taken for the fresh copy's own and rolled back
    // into it.
    std::filesystem::remove(path + "-journal");
    if (!CopyFile(job.dir + "/" + database, path)) {
        out.error = "cannot copy the database";
        return out;
    }
    struct Row {
        std::string code, date;
        int amount;
    };
    std::vector<Row> rows;
    // The new rows follow the existing ones: with 3000 records and a count of 300 they are records
    // 3001 to 3300. They are built before the clock starts.
    for (int32_t k = 1; k <= job.count; ++k) {
        rows.push_back(
            {CodeOf(job.records + k), DateOf(job.records + k), AmountOf(job.records + k)});
    }
    auto db = std::make_unique<Db>();
    if (!OpenDb(path, db.get(), &out, sync)) return out;
    auto st = std::make_unique<Statement>();
    if (!Prepare(*db, "INSERT INTO t(code, amount, soldon) VALUES(?1, ?2, ?3)", st.get(), &out)) {
        return out;
    }
    const Clock::time_point start = Clock::now();
    // Without BEGIN each INSERT commits by itself, so with each_its_own 300 rows cost 300 commits
    // instead of one.
    bool ok = each_its_own || sqlite3_exec(db->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t k = 0; k < rows.size() && ok; ++k) {
        sqlite3_bind_text(st->s, 1, rows[k].code.data(), kCodeWidth, SQLITE_STATIC);
        sqlite3_bind_int(st->s, 2, rows[k].amount);
        sqlite3_bind_text(st->s, 3, rows[k].date.data(), kDateWidth, SQLITE_STATIC);
        ok = sqlite3_step(st->s) == SQLITE_DONE;
        sqlite3_reset(st->s);
        out.ops += ok;
    }
    // After a failure COMMIT is skipped, and closing the connection rolls back a transaction still
    // open.
    ok = ok &&
         (each_its_own || sqlite3_exec(db->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
    // Read before the resets below, since the message belongs to the connection.
    if (!ok) out.error = std::string("insert failed: ") + sqlite3_errmsg(db->db);
    st.reset();
    db.reset();  // the close is timed, as the engine's close that writes its indexes back
    out.seconds = Since(start);
    return out;
}

}  // namespace

Outcome AppendSqlite(const Job& job) {
    return Insert(job, kSqlite, "OFF", false);
}

Outcome AppendFewSqlite(const Job& job) {
    return Insert(job, kSqliteAmount, "OFF", false);
}

// Each row commits and syncs on its own; AppendSqliteEachOff makes the same commits without the
// syncs, so the two differ by the cost of syncing.
Outcome AppendSqliteFull(const Job& job) {
    return Insert(job, kSqlite, "FULL", true);
}

Outcome AppendSqliteEachOff(const Job& job) {
    return Insert(job, kSqlite, "OFF", true);
}

// The seed is fixed, so runs with the same sizes update the same records in the same order, each
// time in a fresh copy of the database.
Outcome ReplaceTwoSqlite(const Job& job) {
    Outcome out;
    const std::string work = job.dir + "/people/work";
    std::filesystem::create_directories(work);
    const std::string path = work + "/" + kPeopleDb;
    std::filesystem::remove(path + "-journal");
    if (!CopyFile(job.dir + "/people/" + kPeopleDb, path)) {
        out.error = "cannot copy the database";
        return out;
    }
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 11);
    std::vector<std::string> names;
    names.reserve(records.size());
    for (int32_t r : records) names.push_back(NewNameOf(r));
    auto db = std::make_unique<Db>();
    if (!OpenDb(path, db.get(), &out, "OFF")) return out;
    auto st = std::make_unique<Statement>();
    // Each statement its own transaction (autocommit), as each replacement of the engine.
    if (!Prepare(*db, "UPDATE p SET name = ?1, age = ?2 WHERE rowid = ?3", st.get(), &out)) return out;
    const Clock::time_point start = Clock::now();
    bool ok = true;
    for (size_t k = 0; k < records.size() && ok; ++k) {
        sqlite3_bind_text(st->s, 1, names[k].data(), kNameWidth, SQLITE_STATIC);
        sqlite3_bind_int(st->s, 2, NewAgeOf(records[k]));
        sqlite3_bind_int(st->s, 3, records[k]);
        // An UPDATE whose rowid matches no row still returns SQLITE_DONE, so the change count is
        // what shows that the record was there.
        ok = sqlite3_step(st->s) == SQLITE_DONE && sqlite3_changes(db->db) == 1;
        sqlite3_reset(st->s);
        out.ops += ok;
    }
    if (!ok) out.error = std::string("update failed: ") + sqlite3_errmsg(db->db);
    // Statement first, then connection, and both before the clock is read, so the close is part of
    // the time as in Insert.
    st.reset();
    db.reset();
    out.seconds = Since(start);
    return out;
}

}  // namespace bench
