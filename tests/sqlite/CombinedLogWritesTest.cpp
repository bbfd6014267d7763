// The writer's file system holds a transaction's log frames back and writes them together. Every
// commit must still be readable by other connections the moment it returns, synced or not; a
// process that ends without closing must leave every commit in the file; transactions larger
// than what is held at once, and a log that restarts after a checkpoint, must come back intact.

#include "NorvSyncLib/sqlite/CombinedLogWrites.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace norv {
namespace {

using sqlite::Database;

class CombinedLogWrites : public ::testing::Test {
protected:
    test::TempHome home_;
    std::string path_ = home_.path() + "/log.sqlite";

    // A connection through the combined file system, in the store's modes.
    std::unique_ptr<Database> openWriter(const char* synchronous) {
        auto db = std::make_unique<Database>(path_, Database::Access::readWrite, sqlite::combinedLogWritesVfs());
        db->execute("PRAGMA journal_mode = WAL");
        db->execute(std::string("PRAGMA synchronous = ") + synchronous);
        db->execute("CREATE TABLE IF NOT EXISTS t (n INTEGER PRIMARY KEY, body BLOB NOT NULL)");
        return db;
    }

    static void insert(Database& db, std::int64_t n, int bytes) {
        db.prepared("INSERT INTO t (n, body) VALUES (?, randomblob(?))")->bind(1, n).bind(2, std::int64_t{bytes}).run();
    }

    static std::int64_t rowsIn(Database& db) { return db.queryInteger("SELECT count(*) FROM t"); }
};

TEST_F(CombinedLogWrites, EachCommitIsReadByAnotherConnectionAtOnce) {
    for (const char* synchronous : {"FULL", "NORMAL"}) {
        SCOPED_TRACE(synchronous);
        std::remove(path_.c_str());
        auto writer = openWriter(synchronous);
        Database reader(path_, Database::Access::readOnly);
        for (int commit = 1; commit <= 40; ++commit) {
            writer->execute("BEGIN IMMEDIATE");
            for (int row = 0; row < commit; ++row) insert(*writer, commit * 1000 + row, 300 + 97 * row);
            writer->execute("COMMIT");
            ASSERT_EQ(rowsIn(reader), commit * (commit + 1) / 2) << "after commit " << commit;
        }
        EXPECT_EQ(reader.queryInteger("SELECT sum(length(body)) FROM t"),
                  writer->queryInteger("SELECT sum(length(body)) FROM t"));
    }
}

// Larger than the bytes held at once, and larger than one write call of the file below; with
// checkpoints in between, so that the log restarts from its beginning.
TEST_F(CombinedLogWrites, LargeTransactionsAndRestartedLogsComeBackWhole) {
    {
        auto writer = openWriter("FULL");
        writer->execute("PRAGMA wal_autocheckpoint = 100");
        for (int commit = 0; commit < 6; ++commit) {
            writer->execute("BEGIN IMMEDIATE");
            for (int row = 0; row < 300; ++row) insert(*writer, commit * 1000 + row, 40000);
            writer->execute("COMMIT");
            writer->execute("PRAGMA wal_checkpoint(PASSIVE)");
        }
        writer->execute("BEGIN IMMEDIATE");
        insert(*writer, 99999, 100);
        writer->execute("ROLLBACK");
    }
    Database plain(path_);
    EXPECT_EQ(plain.queryInteger("SELECT count(*) FROM t"), 1800);
    EXPECT_EQ(plain.queryInteger("SELECT count(*) FROM t WHERE length(body) = 40000"), 1800);
    auto check = plain.prepared("PRAGMA integrity_check");
    ASSERT_TRUE(check->step());
    EXPECT_EQ(check->text(0), "ok");
}

// A process that ends abruptly after its commits returned: they are all in the file.
TEST_F(CombinedLogWrites, CommitsOutliveAProcessThatEndsWithoutClosing) {
    openWriter("FULL");  // the table exists before the child writes
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto writer = openWriter("FULL");
        for (int commit = 0; commit < 50; ++commit) {
            writer->execute("BEGIN IMMEDIATE");
            insert(*writer, commit, 5000);
            writer->execute("COMMIT");
        }
        writer.release();  // never closed
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Database plain(path_);
    EXPECT_EQ(plain.queryInteger("SELECT count(*) FROM t"), 50);
}

// Held frames that the file refuses (here: past the process's file size limit) fail the
// transaction they belong to and leave nothing of it; the next transaction commits.
TEST_F(CombinedLogWrites, FramesThatCannotBeWrittenFailOnlyTheirTransaction) {
    openWriter("FULL");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        auto writer = openWriter("FULL");
        writer->execute("BEGIN IMMEDIATE");
        insert(*writer, 1, 1000);
        writer->execute("COMMIT");
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = std::filesystem::file_size(path_ + "-wal") + (64 << 10);
        setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        try {
            writer->execute("BEGIN IMMEDIATE");
            for (int row = 0; row < 100; ++row) insert(*writer, 100 + row, 4000);
            writer->execute("COMMIT");
        } catch (const sqlite::SqliteError&) {
            failed = true;
            if (!sqlite3_get_autocommit(writer->handle())) writer->execute("ROLLBACK");
        }
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        writer->execute("BEGIN IMMEDIATE");
        insert(*writer, 2, 1000);
        writer->execute("COMMIT");
        _exit(failed ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the large transaction was not refused";
    Database plain(path_);
    auto rows = plain.prepared("SELECT group_concat(n) FROM (SELECT n FROM t ORDER BY n)");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->text(0), "1,2");
    auto check = plain.prepared("PRAGMA integrity_check");
    ASSERT_TRUE(check->step());
    EXPECT_EQ(check->text(0), "ok");
}

// Two files written at once through the same file system keep their logs apart.
TEST_F(CombinedLogWrites, TwoFilesKeepTheirOwnLogs) {
    const std::string otherPath = home_.path() + "/other.sqlite";
    auto first = openWriter("FULL");
    auto second = std::make_unique<Database>(otherPath, Database::Access::readWrite, sqlite::combinedLogWritesVfs());
    second->execute("PRAGMA journal_mode = WAL");
    second->execute("CREATE TABLE t (n INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    for (int commit = 0; commit < 20; ++commit) {
        first->execute("BEGIN IMMEDIATE");
        second->execute("BEGIN IMMEDIATE");
        insert(*first, commit, 2000);
        insert(*second, commit, 3000);
        insert(*second, commit + 100, 3000);
        second->execute("COMMIT");
        first->execute("COMMIT");
    }
    first.reset();
    second.reset();
    EXPECT_EQ(Database(path_).queryInteger("SELECT count(*) FROM t"), 20);
    EXPECT_EQ(Database(otherPath).queryInteger("SELECT count(*) FROM t"), 40);
}

}  // namespace
}  // namespace norv
