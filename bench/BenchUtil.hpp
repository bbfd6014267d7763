/*
 * Makes transaction records from a plain number and writes them with SQLite's C API into tables
 * that DataStore has created first. The number decides a record's day, amount, balance and flags,
 * so a repeated number gives an upsert the same values again. bindRecordFields() fills parameters
 * 2 to 12 and its callers fill 1 and 13, so the SQL in fillStore() and BareUpserter must keep that
 * numbering. Daemon stands apart: it forks a child process, waits for its socket file and ends it
 * in the destructor.
 */
#pragma once
// Shared pieces of the benchmarks: realistic records, a scratch directory, and filling a store
// file quickly with raw SQL in the store's own schema.

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "testutil/Records.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace norv::bench {

// The result has to be a UUID text that parseUuid() accepts, because fillStore() and
// BareUpserter::upsert() dereference the parsed value without a check.
inline std::string keyFor(std::int64_t n) { return test::numberedKey("0000BE4C", static_cast<unsigned long long>(n)); }

// Days stop at 28, so no month gets an invalid date; 28 days times 12 months gives the 336 after
// which the year moves on, and 15 years (2010 to 2024) repeat after 5040 records. For n = 1000:
// 1000 / 336 = 2 gives 2012, 1000 / 28 % 12 = 11 gives month 12, 1000 % 28 = 20 gives day 21, so
// "2012-12-21".
inline std::string dayFor(std::int64_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "20%02lld-%02lld-%02lld", static_cast<long long>(10 + n / 336 % 15),
                  static_cast<long long>(1 + n / 28 % 12), static_cast<long long>(1 + n % 28));
    return text;
}

// For n from 0 up the amount lies between -12.85 and -62.35, and each third record (0, 3, 6) has
// no balance, so null values are stored too.
inline TransactionDTO realisticTransaction(std::int64_t n) {
    return {keyFor(n), dayFor(n), "CARTE 07/03 BOULANGERIE P\xC3\x82TISSERIE " + std::to_string(n),
            "Boulangerie P\xC3\xA2tisserie Z\xC3\xBCrich \xE2\x80\x94 \"Au Bon Pain\"", -12.85 - (n % 100) * 0.5,
            n % 3 ? std::optional(1834.27 + n) : std::nullopt, "Account " + std::to_string(n % 5),
            "Category " + std::to_string(n % 50), "Sub", {"caf\xC3\xA9", "matin"}, "DEBIT", n % 7 == 0, "", ""};
}

// A fresh directory under /tmp, removed with its content at the end of the scope.
class ScratchDirectory {
public:
    ScratchDirectory() {
        // mkdtemp() writes the chosen name over the six X's, so this has to be a writable array.
        char pattern[] = "/tmp/norvbench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Binds a record's fields at positions 2 (date) to 12 (needsReview), the order the benchmarks'
// insert and update statements share.
inline void bindRecordFields(sqlite3_stmt* statement, const TransactionDTO& r) {
    sqlite3_bind_int64(statement, 2, parseDayDate(r.date)->time_since_epoch().count());
    sqlite3_bind_text(statement, 3, r.raw.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 4, r.desc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(statement, 5, r.amount);
    // sqlite3_reset() keeps old bindings, so a missing balance must be bound as null: otherwise
    // record 3 would be stored with record 2's balance, 1836.27.
    if (r.balance) sqlite3_bind_double(statement, 6, *r.balance); else sqlite3_bind_null(statement, 6);
    sqlite3_bind_text(statement, 7, r.account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 8, r.cat.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 9, r.sub.c_str(), -1, SQLITE_TRANSIENT);
    // The encoded list is a temporary that dies at the end of this statement; SQLITE_TRANSIENT
    // makes SQLite copy it before then.
    sqlite3_bind_text(statement, 10, encodeTextList(r.tags).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 11, r.type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 12, r.needsReview);
}

// Writes `count` transactions into a store file (created by DataStore, so the schema is ours)
// in one SQL transaction: the fast way to a large store.
inline void fillStore(const std::string& path, std::int64_t count) {
    { DataStore create(path, std::make_unique<QueryEngine>()); }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // Three parameters are used twice: 13 for importedAt and modifiedAt, 8 for cat and catKey, 7
    // for account and accountKey.
    sqlite3_prepare_v2(db,
                       "INSERT INTO transactions (uuid, date, raw, \"desc\", amount, balance, account, cat, sub, tags, "
                       "type, needsReview, importedAt, modifiedAt, catKey, accountKey) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?8, ?7)",
                       -1, &insert, nullptr);
    const auto now = currentTime().time_since_epoch().count();
    for (std::int64_t n = 0; n < count; ++n) {
        auto record = realisticTransaction(n);
        auto uuid = *parseUuid(record.uuid);
        sqlite3_bind_blob(insert, 1, uuid.data(), 16, SQLITE_TRANSIENT);
        bindRecordFields(insert, record);
        sqlite3_bind_int64(insert, 13, now);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Insert-or-update of whole records in a table made by DataStore (same indexes and triggers),
// one committed transaction each, WAL and synchronous FULL: what SQLite alone does for an upsert.
class BareUpserter {
public:
    explicit BareUpserter(const std::string& path) {
        { DataStore create(path, std::make_unique<QueryEngine>()); }
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "SELECT pk FROM transactions WHERE uuid = ? ORDER BY pk LIMIT 1", -1, &find_, nullptr);
        // Here parameter 1 is the row's pk, while in the insert below it is the uuid. importedAt
        // is left out, so an update keeps the time of the first insert.
        sqlite3_prepare_v2(db_, "UPDATE transactions SET date=?2, raw=?3, \"desc\"=?4, amount=?5, balance=?6, "
                                "account=?7, cat=?8, sub=?9, tags=?10, type=?11, needsReview=?12, modifiedAt=?13, "
                                "catKey=?8, accountKey=?7 WHERE pk=?1", -1, &update_, nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO transactions (uuid, date, raw, \"desc\", amount, balance, account, cat, "
                                "sub, tags, type, needsReview, importedAt, modifiedAt, catKey, accountKey) "
                                "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13,?8,?7)", -1, &insert_, nullptr);
    }
    ~BareUpserter() {
        // sqlite3_close() refuses to close a connection that still has prepared statements, so
        // they go first.
        for (auto* statement : {find_, update_, insert_}) sqlite3_finalize(statement);
        sqlite3_close(db_);
    }
    BareUpserter(const BareUpserter&) = delete;
    BareUpserter& operator=(const BareUpserter&) = delete;

    void upsert(const TransactionDTO& r) {
        auto uuid = *parseUuid(r.uuid);
        // IMMEDIATE takes the write lock before the lookup, so no other connection can add or
        // remove the row between the SELECT and the write.
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // SQLITE_STATIC makes no copy: the array must live until the step is done, and each later
        // call binds a new one before it steps.
        sqlite3_bind_blob(find_, 1, uuid.data(), 16, SQLITE_STATIC);
        sqlite3_stmt* write = insert_;
        if (sqlite3_step(find_) == SQLITE_ROW) {
            write = update_;
            sqlite3_bind_int64(update_, 1, sqlite3_column_int64(find_, 0));
        } else {
            sqlite3_bind_blob(insert_, 1, uuid.data(), 16, SQLITE_STATIC);
        }
        // This waits until the pk has been read, since the reset ends the current row.
        sqlite3_reset(find_);
        bindRecordFields(write, r);
        sqlite3_bind_int64(write, 13, currentTime().time_since_epoch().count());
        sqlite3_step(write);
        sqlite3_reset(write);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* find_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

// The real daemon binary with HOME=home, standard output discarded; stopped with SIGTERM.
struct Daemon {
    pid_t pid = -1;
    std::string socketPath;

    explicit Daemon(const std::string& home) : socketPath(home + "/.local/share/orbwell/norv.sock") {
        pid = ::fork();
        if (pid == 0) {
            std::string homeVar = "HOME=" + home;
            char* envp[] = {homeVar.data(), nullptr};
            char path[] = NORVSYNC_DAEMON_PATH;
            char* argv[] = {path, nullptr};
            int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, STDOUT_FILENO);
            ::execve(path, argv, envp);
            ::_exit(127);
        }
        struct stat info {};
        // Looks up to 5000 times with 2 ms between, so for about 10 s or a little more.
        for (int i = 0; i < 5000 && ::stat(socketPath.c_str(), &info) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // SocketServer::start() binds the socket file before it listens, so the file alone does
        // not mean that a client can connect yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Daemon() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // A field of /proc/PID/status in kB (VmRSS: now; VmHWM: peak since start).
    long statusKb(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The colon keeps a shorter name from matching a longer one. From "VmRSS:   1234 kB"
            // stol() gets the part after the colon, skips the blanks and stops before the unit,
            // giving 1234.
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }
};

}  // namespace norv::bench
