// The log is copied into the file by a thread of its own and still starts again from its beginning
// each time it passes the bound, while the writer commits; nothing written is lost on the way.

#include "NorvSyncLib/store/LogCheckpointer.hpp"
#include "NorvSyncLib/store/Sqlite.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace norv {
namespace {

using sqlite::Database;

class LogCheckpointerTest : public ::testing::Test {
protected:
    test::TempHome home_;
    std::string path_ = home_.path() + "/store.sqlite";

    static std::unique_ptr<Database> openWriter(const std::string& path) {
        auto db = std::make_unique<Database>(path);
        db->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                    "CREATE TABLE IF NOT EXISTS t (n INTEGER PRIMARY KEY, body BLOB NOT NULL)");
        return db;
    }

    // One transaction of `rows` rows of a page each (their bodies spill to a page of their own).
    static void writePages(Database& db, int rows) {
        db.execute("BEGIN");
        for (int i = 0; i < rows; ++i) db.execute("INSERT INTO t (body) VALUES (randomblob(4000))");
        db.execute("COMMIT");
    }

    std::uintmax_t logBytes() const { return std::filesystem::file_size(path_ + "-wal"); }
};

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST_F(LogCheckpointerTest, LogStartsAgainAfterEachCopyWhileTheWriterGoesOn) {
    auto writer = openWriter(path_);
    LogCheckpointer checkpointer(path_);
    checkpointer.watch(writer->handle());
    constexpr int kRowsPerRound = LogCheckpointer::kPagesBeforeCheckpoint + 300;
    std::uintmax_t largestLog = 0;
    for (int round = 1; round <= 4; ++round) {
        const std::int64_t copiesBefore = checkpointer.copiesMade();
        writePages(*writer, kRowsPerRound);
        for (int commit = 0; commit < 20; ++commit) writePages(*writer, 1);  // while the copy runs
        ASSERT_TRUE(waitFor([&] { return checkpointer.copiesMade() > copiesBefore; })) << "round " << round;
        writePages(*writer, 1);  // the writer checkpoints what the copy left
        largestLog = std::max(largestLog, logBytes());
    }
    // Had the log not started again after each round, it would have reached the writer's own
    // bound, four times as long.
    EXPECT_LT(largestLog, std::uintmax_t{2} * kRowsPerRound * 4200);
    EXPECT_EQ(writer->queryInteger("SELECT count(*) FROM t"), 4 * (kRowsPerRound + 21));
}

TEST_F(LogCheckpointerTest, CopiesBesideAStreamOfCommitsLoseNothing) {
    auto writer = openWriter(path_);
    std::int64_t copies = 0;
    {
        LogCheckpointer checkpointer(path_);
        checkpointer.watch(writer->handle());
        for (int commit = 0; commit < 400; ++commit) writePages(*writer, 40);
        copies = checkpointer.copiesMade();
    }
    EXPECT_GT(copies, 0);
    writer.reset();
    Database reader(path_, Database::Access::readOnly);
    EXPECT_EQ(reader.queryInteger("SELECT count(*) FROM t"), 400 * 40);
    auto check = reader.prepared("PRAGMA integrity_check");
    ASSERT_TRUE(check->step());
    EXPECT_EQ(check->text(0), "ok");
}

}  // namespace
}  // namespace norv
