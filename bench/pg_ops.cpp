// PostgreSQL doing the gateway's jobs, the client-server peer: one client over the server's own
// Unix socket through libpq, prepared statements, on a table of the same rows. scripts/bench
// starts a throwaway cluster and names its socket folder in MORVA_BENCH_PG (or says in
// MORVA_BENCH_PG_WHY why there is none). libpq is loaded when first used, so that the libraries
// it brings (TLS, Kerberos, LDAP) do not count in the resident memory of the engine's figures.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <chrono>
#include <type_traits>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/ops.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The libpq calls used here, from the library loaded at run time.
struct Libpq {
    // Each pointer takes its type from the declaration in libpq-fe.h. decltype does not evaluate
    // its operand, so naming the function here makes no link-time reference to libpq.
    decltype(&::PQconnectdb) PQconnectdb;
    decltype(&::PQstatus) PQstatus;
    decltype(&::PQerrorMessage) PQerrorMessage;
    decltype(&::PQfinish) PQfinish;
    decltype(&::PQexec) PQexec;
    decltype(&::PQresultStatus) PQresultStatus;
    decltype(&::PQresultErrorMessage) PQresultErrorMessage;
    decltype(&::PQclear) PQclear;
    decltype(&::PQntuples) PQntuples;
    decltype(&::PQgetvalue) PQgetvalue;
    decltype(&::PQputCopyData) PQputCopyData;
    decltype(&::PQputCopyEnd) PQputCopyEnd;
    decltype(&::PQgetResult) PQgetResult;
    decltype(&::PQprepare) PQprepare;
    decltype(&::PQexecPrepared) PQexecPrepared;
    std::string error;  // why it could not be loaded
};

// Loads the library at the first call and returns the same table afterwards. A failed load still
// returns a table, with `error` set, so `error` must be found empty before calling through a
// pointer; Connect does that for the operations below.
const Libpq& Lib() {
    static const Libpq lib = [] {
        // The braces set every pointer to null, so the early return below hands out no
        // indeterminate ones.
        Libpq l{};
        // RTLD_NOW resolves the library's symbols here, so an unresolvable one fails the load and
        // not a later call. The handle is never closed, which keeps the pointers valid until the
        // process ends.
        void* so = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!so) {
            l.error = std::string("libpq cannot be loaded: ") + dlerror();
            return l;
        }
        bool all = true;
        // dlsym returns a void*, which is cast to the type of the field passed in; `name` has to
        // match that field, as the compiler cannot check the pair.
        auto get = [&](auto* f, const char* name) {
            *f = reinterpret_cast<std::remove_reference_t<decltype(*f)>>(dlsym(so, name));
            all = all && *f != nullptr;
        };
        get(&l.PQconnectdb, "PQconnectdb");
        get(&l.PQstatus, "PQstatus");
        get(&l.PQerrorMessage, "PQerrorMessage");
        get(&l.PQfinish, "PQfinish");
        get(&l.PQexec, "PQexec");
        get(&l.PQresultStatus, "PQresultStatus");
        get(&l.PQresultErrorMessage, "PQresultErrorMessage");
        get(&l.PQclear, "PQclear");
        get(&l.PQntuples, "PQntuples");
        get(&l.PQgetvalue, "PQgetvalue");
        get(&l.PQputCopyData, "PQputCopyData");
        get(&l.PQputCopyEnd, "PQputCopyEnd");
        get(&l.PQgetResult, "PQgetResult");
        get(&l.PQprepare, "PQprepare");
        get(&l.PQexecPrepared, "PQexecPrepared");
        if (!all) l.error = "libpq lacks a call this bench uses";
        return l;
    }();
    return lib;
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns one connection and closes it on every return path. PQconnectdb hands back an object that
// needs PQfinish even when connecting failed. Pass it by pointer or reference: a copy would finish
// the same connection twice.
struct Pg {
    PGconn* c = nullptr;
    ~Pg() {
        if (c) Lib().PQfinish(c);
    }
};

// Takes over `r` and clears it whatever the outcome, so the caller must not touch it afterwards.
// `why` is written only on failure.
bool Ok(PGresult* r, ExecStatusType want, std::string* why, const char* what) {
    const bool ok = Lib().PQresultStatus(r) == want;
    // The message belongs to the result, so it is copied before PQclear frees it.
    if (!ok) *why = std::string(what) + ": " + Lib().PQresultErrorMessage(r);
    Lib().PQclear(r);
    return ok;
}

// For statements that return no rows: a SELECT ends in PGRES_TUPLES_OK and would be reported as
// failed.
bool Exec(Pg& pg, const std::string& sql, std::string* why) {
    return Ok(Lib().PQexec(pg.c, sql.c_str()), PGRES_COMMAND_OK, why, sql.c_str());
}

// The table of the folder's `records` rows: code the primary key, an index on amount, rec the
// record number. Loaded once per cluster with COPY.
std::string TableOf(int32_t records) {
    // 5000 records give sales_5000, so folders of different sizes keep separate tables in one
    // cluster.
    return "sales_" + std::to_string(records);
}

bool Connect(Pg* pg, int32_t records, std::string* why) {
    // This test comes first because everything after the environment look-up calls through the
    // loaded pointers.
    if (!Lib().error.empty()) {
        *why = Lib().error;
        return false;
    }
    const char* host = std::getenv("MORVA_BENCH_PG");
    if (!host || !*host) {
        const char* reason = std::getenv("MORVA_BENCH_PG_WHY");
        *why = reason && *reason ? reason : "no PostgreSQL cluster (scripts/bench starts one)";
        return false;
    }
    // libpq takes a host that begins with a slash as the folder of a Unix socket.
    const std::string conninfo = std::string("host=") + host + " dbname=postgres user=bench";
    pg->c = Lib().PQconnectdb(conninfo.c_str());
    if (Lib().PQstatus(pg->c) != CONNECTION_OK) {
        *why = std::string("cannot connect to PostgreSQL: ") + Lib().PQerrorMessage(pg->c);
        return false;
    }
    const std::string table = TableOf(records);
    // to_regclass gives NULL for an unknown table instead of an error, so the query yields one
    // row, "t" or "f", either way.
    PGresult* found = Lib().PQexec(pg->c, ("SELECT to_regclass('" + table + "') IS NOT NULL").c_str());
    const bool there = Lib().PQresultStatus(found) == PGRES_TUPLES_OK && Lib().PQntuples(found) == 1 &&
                       std::string(Lib().PQgetvalue(found, 0, 0)) == "t";
    Lib().PQclear(found);
    if (there) return true;
    if (!Exec(*pg, "CREATE TABLE " + table + "(code text PRIMARY KEY, amount integer, soldon text, rec integer)", why))
        return false;
    // From here the connection is in copy mode: data, then the end mark, then the result, before
    // another statement can run.
    PGresult* copy = Lib().PQexec(pg->c, ("COPY " + table + " FROM STDIN").c_str());
    if (!Ok(copy, PGRES_COPY_IN, why, "COPY")) return false;
    std::string chunk;
    for (int32_t r = 1; r <= records; ++r) {
        // COPY's text format splits columns at tabs and rows at newlines. No columns are named, so
        // the order must be that of CREATE TABLE.
        chunk += CodeOf(r) + '\t' + std::to_string(AmountOf(r)) + '\t' + DateOf(r) + '\t' + std::to_string(r) + '\n';
        // Rows are sent in pieces of just over 1 MiB (1 << 20 = 1048576 bytes); the last record
        // sends whatever remains.
        if (chunk.size() > (1 << 20) || r == records) {
            if (Lib().PQputCopyData(pg->c, chunk.data(), static_cast<int>(chunk.size())) != 1) {
                *why = std::string("COPY: ") + Lib().PQerrorMessage(pg->c);
                return false;
            }
            chunk.clear();
        }
    }
    // A null message ends the copy normally; a text there would make the server fail it.
    if (Lib().PQputCopyEnd(pg->c, nullptr) != 1) {
        *why = std::string("COPY: ") + Lib().PQerrorMessage(pg->c);
        return false;
    }
    // PQputCopyEnd only sends the end mark; whether the rows were accepted is known from this
    // result.
    if (!Ok(Lib().PQgetResult(pg->c), PGRES_COMMAND_OK, why, "COPY")) return false;
    // Building the index after the load avoids updating it row by row. VACUUM cannot run inside a
    // transaction block, so it gets a call of its own.
    return Exec(*pg, "CREATE INDEX " + table + "_amount ON " + table + "(amount)", why) &&
           Exec(*pg, "VACUUM ANALYZE " + table, why);
}

}  // namespace

// Empty means that a socket folder is named and libpq has loaded; no connection is tried. Without
// a folder the library is not loaded at all.
std::string PgUnavailable() {
    const char* host = std::getenv("MORVA_BENCH_PG");
    if (host && *host) return Lib().error;
    const char* reason = std::getenv("MORVA_BENCH_PG_WHY");
    return reason && *reason ? reason : "no PostgreSQL cluster (scripts/bench starts one)";
}

Outcome PgSeek(const Job& job) {
    Outcome out;
    Pg pg;
    if (!Connect(&pg, job.records, &out.error)) return out;
    // The same arguments as in GatewaySeek, so both look up the same kind of random choice from
    // the same range.
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 42);
    std::vector<std::string> codes;
    for (int32_t r : records) codes.push_back(CodeOf(r));
    const std::string sql = "SELECT code, amount, soldon FROM " + TableOf(job.records) + " WHERE code = $1";
    // With null parameter types the server infers that $1 is text from the column it is compared
    // with. Preparing before the clock starts keeps parsing out of the figure.
    if (!Ok(Lib().PQprepare(pg.c, "seek", sql.c_str(), 1, nullptr), PGRES_COMMAND_OK, &out.error, "PREPARE"))
        return out;
    const Clock::time_point start = Clock::now();
    for (size_t k = 0; k < codes.size(); ++k) {
        const char* values[1] = {codes[k].c_str()};
        // Null lengths and formats mean zero-terminated text parameters, and the final 0 asks for
        // text results, so the value can be compared with the code directly.
        PGresult* r = Lib().PQexecPrepared(pg.c, "seek", 1, values, nullptr, nullptr, 0);
        // The row count is tested before PQgetvalue reads row 0, and the comparison is finished
        // before PQclear frees the value.
        const bool one = Lib().PQresultStatus(r) == PGRES_TUPLES_OK && Lib().PQntuples(r) == 1 &&
                         codes[k] == Lib().PQgetvalue(r, 0, 0);
        Lib().PQclear(r);
        if (!one) {
            out.error = "the SELECT of " + codes[k] + " did not give its row";
            break;
        }
        ++out.ops;
    }
    out.seconds = Since(start);
    return out;
}

// Appends records + 1 to records + count: with 1000 records and a count of 3, rec 1001 to 1003.
// The next run deletes rec > 1000 first, as code is the primary key and a repeated one would be
// refused. The synchronous_commit setting lasts for this connection only.
Outcome PgAppend(const Job& job) {
    Outcome out;
    Pg pg;
    if (!Connect(&pg, job.records, &out.error)) return out;
    const std::string table = TableOf(job.records);
    // The rows a run before this one appended go first, so that every run appends the same rows.
    if (!Exec(pg, "DELETE FROM " + table + " WHERE rec > " + std::to_string(job.records), &out.error) ||
        !Exec(pg, "VACUUM " + table, &out.error) ||
        !Exec(pg, "SET synchronous_commit = off", &out.error))
        return out;
    struct Row {
        std::string code, amount, date, rec;
    };
    // The texts are made before the clock starts and stay in `rows`, so the c_str() pointers
    // passed below remain valid during each call.
    std::vector<Row> rows;
    for (int32_t k = 1; k <= job.count; ++k) {
        const int64_t r = job.records + k;
        rows.push_back({CodeOf(r), std::to_string(AmountOf(r)), DateOf(r), std::to_string(r)});
    }
    const std::string sql = "INSERT INTO " + table + "(code, amount, soldon, rec) VALUES($1, $2, $3, $4)";
    if (!Ok(Lib().PQprepare(pg.c, "append", sql.c_str(), 4, nullptr), PGRES_COMMAND_OK, &out.error, "PREPARE"))
        return out;
    const Clock::time_point start = Clock::now();
    for (const Row& row : rows) {
        const char* values[4] = {row.code.c_str(), row.amount.c_str(), row.date.c_str(), row.rec.c_str()};
        // Its own transaction: the statement commits when it returns.
        if (!Ok(Lib().PQexecPrepared(pg.c, "append", 4, values, nullptr, nullptr, 0), PGRES_COMMAND_OK,
                &out.error, "INSERT"))
            break;
        ++out.ops;
    }
    // Also reached after a refused INSERT, so the time then includes the failed statement while
    // `ops` does not.
    out.seconds = Since(start);
    return out;
}

}  // namespace bench
