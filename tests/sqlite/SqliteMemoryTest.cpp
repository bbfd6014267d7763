// SQLite's memory kept per thread. It can only be installed before SQLite's first use, so each test
// runs in a child started afresh (a death test of the thread-safe style re-runs the program for
// that test alone). Resized memory must keep its bytes whatever sizes it crosses, and SQLite must
// work as before from many threads at once, through savepoints that journal every page they touch
// and threads that end with blocks still kept (the sanitizer builds check the blocks themselves).

#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/sqlite/SqliteMemory.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace norv {
namespace {

using sqlite::Database;

[[noreturn]] void finish(bool passed, const std::string& failure) {
    if (!passed) std::fprintf(stderr, "%s\n", failure.c_str());
    std::exit(passed ? 0 : 1);
}

bool holdsPattern(const unsigned char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        if (bytes[i] != static_cast<unsigned char>(i * 7)) return false;
    }
    return true;
}

// Grows and shrinks one block across kept sizes and beyond, checking its bytes each time.
void resizedMemoryKeepsItsBytes() {
    if (!sqlite::useThreadCachedMemory()) finish(false, "not installed");
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc(100));
    for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    int kept = 100;
    for (int size : {130, 1000, 4600, 4700, 70000, 5000, 900, 40}) {
        bytes = static_cast<unsigned char*>(sqlite3_realloc(bytes, size));
        if (!bytes || sqlite3_msize(bytes) < static_cast<sqlite3_uint64>(size)) finish(false, "short block");
        if (!holdsPattern(bytes, std::min(kept, size))) finish(false, "lost bytes at " + std::to_string(size));
        for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
        kept = size;
    }
    sqlite3_free(bytes);
    finish(!sqlite::useThreadCachedMemory(), "installed again while SQLite is in use");
}

// Each thread writes its own store in transactions of savepoints, half of them rolled back.
std::string writeThroughSavepoints(const std::string& path) {
    Database db(path, Database::Access::readWrite);
    db.execute("PRAGMA journal_mode = WAL; PRAGMA temp_store = MEMORY;"
               "CREATE TABLE t (n INTEGER PRIMARY KEY, key BLOB UNIQUE, body TEXT);");
    for (int batch = 0; batch < 20; ++batch) {
        db.execute("BEGIN");
        for (int row = 0; row < 100; ++row) {
            db.execute("SAVEPOINT one");
            db.prepared("INSERT INTO t (key, body) VALUES (randomblob(16), printf('%.*c', ?, 'x'))")
                ->bind(1, std::int64_t{50 + row * 13})
                .run();
            db.execute(row % 2 ? "ROLLBACK TO one; RELEASE one" : "RELEASE one");
        }
        db.execute("COMMIT");
    }
    if (db.queryInteger("SELECT count(*) FROM t") != 1000) return path + ": wrong count";
    auto check = db.prepared("PRAGMA integrity_check");
    check->step();
    return check->text(0) == "ok" ? "" : path + ": " + check->text(0);
}

void storesWrittenFromManyThreads(const std::string& folder) {
    if (!sqlite::useThreadCachedMemory()) finish(false, "not installed");
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < failures.size(); ++i) {
        threads.emplace_back([&, i] { failures[i] = writeThroughSavepoints(folder + "/s" + std::to_string(i)); });
    }
    for (auto& thread : threads) thread.join();
    std::string all;
    for (const auto& failure : failures) all += failure;
    finish(all.empty(), all);
}

TEST(SqliteMemory, ResizedMemoryKeepsItsBytes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(resizedMemoryKeepsItsBytes(), ::testing::ExitedWithCode(0), "");
}

TEST(SqliteMemory, StoresWrittenFromManyThreadsStayWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempHome home;
    EXPECT_EXIT(storesWrittenFromManyThreads(home.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norv
