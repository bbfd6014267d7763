// Writes that queue while the writer is busy commit together, each in a savepoint of its own.
// The writer is held at BEGIN by another connection's write lock, so that what queues meanwhile
// forms the next batch.

#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/sqlite/Jobs.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::key;
using test::transaction;

class GroupCommit : public test::StoreFixture {
protected:
    // Another program's write lock on the file, until released.
    class WriteLock {
    public:
        explicit WriteLock(const std::string& path) {
            sqlite3_open(path.c_str(), &db_);
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        }
        ~WriteLock() {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
        }

    private:
        sqlite3* db_ = nullptr;
    };

    template <class T>
    std::future<T> start(asio::awaitable<T> operation) {
        return asio::co_spawn(pool_, std::move(operation), asio::use_future);
    }

    // The error text of a finished write, or "ok".
    template <class T>
    static std::string outcome(std::future<T>& write) {
        try {
            write.get();
            return "ok";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Starts `first` alone, lets the writer take it and wait at BEGIN, then starts `rest`, which
    // queue behind it as the next batch; releases the writer afterwards.
    template <class First, class Rest>
    void queueBehindOne(First first, Rest rest) {
        auto lock = std::make_unique<WriteLock>(path_);
        first();
        std::this_thread::sleep_for(50ms);
        rest();
        std::this_thread::sleep_for(50ms);
        lock.reset();
    }
};

TEST_F(GroupCommit, FailingWriteRollsBackAloneAndTheOthersCommit) {
    test::runOnFile(path_,
                    "CREATE TRIGGER refuse BEFORE INSERT ON session_steps WHEN NEW.title = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'step refused'); END;");
    auto bad = test::step(key(11), 1);
    bad.title = "boom";
    std::future<void> first, before, failing, after;
    queueBehindOne([&] { first = start(store_->upsert(transaction(key(1), "2024-03-01"))); },
                   [&] {
                       before = start(store_->upsert(transaction(key(2), "2024-03-02")));
                       failing = start(store_->upsertSession(test::session(key(10), {test::step(key(12), 0), bad})));
                       after = start(store_->upsert(transaction(key(3), "2024-03-03")));
                   });
    EXPECT_EQ(outcome(first), "ok");
    EXPECT_EQ(outcome(before), "ok");
    EXPECT_EQ(outcome(failing), "step refused");
    EXPECT_EQ(outcome(after), "ok");
    EXPECT_EQ(run(store_->list(std::nullopt)).size(), 3u);
    EXPECT_TRUE(run(store_->listSessions()).empty());  // not even the session row or its first step
}

TEST_F(GroupCommit, FailedCommitFailsEveryWriteOfTheBatchAndKeepsNothing) {
    // A deferred foreign key: the poisoned write itself succeeds, its batch's COMMIT fails.
    test::runOnFile(path_,
                    "CREATE TABLE guard (id INTEGER PRIMARY KEY);"
                    "CREATE TABLE poison (ref INTEGER REFERENCES guard(id) DEFERRABLE INITIALLY DEFERRED);"
                    "CREATE TRIGGER poisoned AFTER INSERT ON transactions WHEN NEW.\"desc\" = 'poison' "
                    "BEGIN INSERT INTO poison VALUES (42); END;");
    auto poisoned = transaction(key(3), "2024-03-03");
    poisoned.desc = "poison";
    std::future<void> first;
    std::vector<std::future<void>> batch;
    queueBehindOne([&] { first = start(store_->upsert(transaction(key(1), "2024-03-01"))); },
                   [&] {
                       batch.push_back(start(store_->upsert(transaction(key(2), "2024-03-02"))));
                       batch.push_back(start(store_->upsert(poisoned)));
                       batch.push_back(start(store_->upsertSession(test::session(key(10)))));
                       batch.push_back(start(store_->upsert(transaction(key(4), "2024-03-04"))));
                   });
    EXPECT_EQ(outcome(first), "ok");
    for (auto& write : batch) EXPECT_EQ(outcome(write), "FOREIGN KEY constraint failed");
    auto listed = run(store_->list(std::nullopt));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].uuid, key(1));
    EXPECT_TRUE(run(store_->listSessions()).empty());
    EXPECT_EQ(run(store_->stats()).totalCount, 1);
}

// A prompt stop: the write the writer has taken finishes and stays; those queued behind it, and
// any made afterwards, fail without touching the file.
TEST_F(GroupCommit, StopWorkFinishesTheBatchInProgressAndDropsTheQueue) {
    std::future<void> first, stopped;
    std::vector<std::future<void>> queued;
    queueBehindOne([&] { first = start(store_->upsert(transaction(key(1), "2024-03-01"))); },
                   [&] {
                       queued.push_back(start(store_->upsert(transaction(key(2), "2024-03-02"))));
                       queued.push_back(start(store_->upsertSession(test::session(key(10)))));
                       stopped = std::async(std::launch::async, [this] { store_->stopWork(); });
                       // Answered while the batch in progress still waits at BEGIN.
                       EXPECT_EQ(queued[0].wait_for(2s), std::future_status::ready);
                   });
    stopped.get();
    EXPECT_EQ(outcome(first), "ok");
    for (auto& write : queued) EXPECT_EQ(outcome(write), "NorvSync is stopping");
    auto late = start(store_->upsert(transaction(key(3), "2024-03-03")));
    EXPECT_EQ(outcome(late), "NorvSync is stopping");

    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    auto listed = run(store_->list(std::nullopt));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].uuid, key(1));
    EXPECT_TRUE(run(store_->listSessions()).empty());
}

TEST_F(GroupCommit, ManyConcurrentWritersAllLand) {
    auto writeAll = [&](int step, const std::string& date, double amount) {
        std::vector<std::future<void>> writes;
        for (int i = 1; i <= 400; i += step) writes.push_back(start(store_->upsert(transaction(key(i), date, amount))));
        for (auto& write : writes) EXPECT_EQ(outcome(write), "ok");
    };
    writeAll(1, "2024-03-01", -1.25);
    writeAll(2, "2024-03-02", 2.5);  // every other one changes sign
    auto stats = run(store_->stats());
    EXPECT_EQ(stats.totalCount, 400);
    EXPECT_EQ(stats.totalDebits, -250);
    EXPECT_EQ(stats.totalCredits, 500);
    EXPECT_EQ(stats.dateRange->latest, "2024-03-02");
}

// Writes queued as a group share one batch even where the batch's bound would cut it: one commit
// takes all of them or none.
TEST_F(GroupCommit, AGroupOfWritesIsNeverSplitBetweenBatches) {
    sqlite::Database db(home_.path() + "/group.db");
    db.execute("PRAGMA busy_timeout = 5000");
    db.execute("CREATE TABLE t (x INTEGER)");
    int batches = 0;
    std::vector<int> batchOf(1 + 1020 + 10, 0);
    GroupCommitWriter writer(db, {.began = [&](sqlite::Database&) { ++batches; }});
    const auto job = [&](size_t index) {
        return std::make_unique<WaitedWriteJob>([&, index](sqlite::Database& on) {
            batchOf[index] = batches;
            on.execute("INSERT INTO t VALUES (1)");
        });
    };
    std::vector<std::future<void>> done;
    {
        WriteLock lock(home_.path() + "/group.db");
        auto first = job(0);
        done.push_back(first->done());
        writer.write(std::move(first));
        std::this_thread::sleep_for(50ms);  // the writer waits at BEGIN with it
        for (size_t i = 1; i <= 1020; ++i) {
            auto lone = job(i);
            done.push_back(lone->done());
            writer.write(std::move(lone));
        }
        std::vector<std::unique_ptr<WriteJob>> group;
        for (size_t i = 1021; i < batchOf.size(); ++i) {
            auto one = job(i);
            done.push_back(one->done());
            group.push_back(std::move(one));
        }
        writer.write(std::move(group));
    }
    for (auto& write : done) write.get();
    EXPECT_EQ(batchOf[1], 2);
    EXPECT_EQ(batchOf[1020], 2);
    for (size_t i = 1021; i < batchOf.size(); ++i) EXPECT_EQ(batchOf[i], 3) << "write " << i;
    EXPECT_EQ(db.queryInteger("SELECT count(*) FROM t"), static_cast<std::int64_t>(batchOf.size()));
}

}  // namespace
}  // namespace norv
