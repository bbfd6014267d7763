// The store's change log: each record's newest change, numbered in commit order, from the
// daemon's own writes and from other programs' commits alike; older entries compacted away and
// old deletions forgotten.

#include "NorvSyncLib/query/QueryEngine.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

namespace norv {
namespace {

using test::key;

class ChangeLog : public test::StoreFixture {
protected:
    // "kind key deleted source" of every entry after `since`, in number order.
    std::vector<std::string> entries(std::int64_t since = 0) {
        std::vector<std::string> shown;
        for (const auto& change : run(store_->changes(since, 10000)).changes) {
            shown.push_back(change.kind + " " + change.key.substr(24) + (change.deleted ? " deleted " : " ") + change.source);
        }
        return shown;
    }
};

TEST_F(ChangeLog, EachRecordsNewestChangeInCommitOrder) {
    run(store_->upsert(test::transaction(key(1), "2024-03-01")));
    run(store_->upsert(test::transaction(key(2), "2024-03-02")));
    run(store_->upsertSession(test::session(key(3), {test::step(key(4), 1)})));
    run(store_->upsert(test::transaction(key(1), "2024-03-05")));  // changed again: moves to the end
    EXPECT_TRUE(run(store_->delete_(key(2))));
    EXPECT_EQ(entries(), (std::vector<std::string>{"session 000000000003 client", "transaction 000000000001 client",
                                                   "transaction 000000000002 deleted client"}));

    // A step's change is its session's; deleting the session with its steps logs one deletion.
    const std::int64_t before = run(store_->changes(0, 10000)).cursor;
    run(store_->upsertSession(test::session(key(3), {test::step(key(4), 1), test::step(key(5), 2)})));
    EXPECT_EQ(entries(before), (std::vector<std::string>{"session 000000000003 client"}));
    EXPECT_TRUE(run(store_->deleteSession(key(3))));
    EXPECT_EQ(entries(before), (std::vector<std::string>{"session 000000000003 deleted client"}));
}

TEST_F(ChangeLog, OtherProgramsCommitsAreLoggedAsTheirs) {
    run(store_->upsert(test::transaction(key(1), "2024-03-01")));
    run(store_->upsert(test::transaction(key(2), "2024-03-01")));
    const std::int64_t cursor = run(store_->changes(0, 10000)).cursor;
    test::runOnFile(path_,
                    "UPDATE transactions SET cat = 'Rent' WHERE uuid = CAST(x'00000000000040008000000000000001' AS TEXT);"
                    "DELETE FROM transactions WHERE uuid = CAST(x'00000000000040008000000000000002' AS TEXT);"
                    "INSERT INTO transactions (uuid) VALUES (CAST(x'00000000000040008000000000000009' AS TEXT));");
    EXPECT_EQ(entries(cursor), (std::vector<std::string>{"transaction 000000000001 program",
                                                         "transaction 000000000002 deleted program",
                                                         "transaction 000000000009 program"}));
    // The daemon's own writes after it are its again.
    run(store_->upsert(test::transaction(key(9), "2024-03-01")));
    EXPECT_EQ(entries(cursor).back(), "transaction 000000000009 client");
}

TEST_F(ChangeLog, PagesFollowTheCursor) {
    for (int n = 1; n <= 5; ++n) run(store_->upsert(test::transaction(key(n), "2024-03-01")));
    ChangePage first = run(store_->changes(0, 2));
    ASSERT_EQ(first.changes.size(), 2u);
    EXPECT_TRUE(first.more);
    EXPECT_EQ(first.cursor, first.changes.back().n);
    ChangePage rest = run(store_->changes(first.cursor, 10));
    ASSERT_EQ(rest.changes.size(), 3u);
    EXPECT_FALSE(rest.more);
    EXPECT_GT(rest.changes.front().n, first.cursor);
    ChangePage none = run(store_->changes(rest.cursor, 10));
    EXPECT_TRUE(none.changes.empty());
    EXPECT_EQ(none.cursor, rest.cursor);
}

// A reading shows a record once, at its newest change, even before the upkeep has removed the
// older entries; the upkeep then leaves one entry per record.
TEST_F(ChangeLog, RecordsChangedAgainKeepOnlyTheirNewestEntry) {
    for (int n = 1; n <= 100; ++n) run(store_->upsert(test::transaction(key(n), "2024-03-01")));
    std::string rounds = "BEGIN;";
    for (int round = 0; round < 600; ++round) rounds += "UPDATE transactions SET cat = 'c" + std::to_string(round) + "';";
    test::runOnFile(path_, rounds + "COMMIT;");
    const ChangePage page = run(store_->changes(0, 10000));
    EXPECT_EQ(page.changes.size(), 100u);
    EXPECT_EQ(page.changes.front().source, "program");
    EXPECT_GE(test::integerOnFile(path_, "SELECT count(*) FROM change_log"), 60000);

    run(store_->upsert(test::transaction(key(1), "2024-03-02")));  // the store's next batch notices
    ASSERT_TRUE(test::eventually([&] { return test::integerOnFile(path_, "SELECT count(*) FROM change_log") == 100; }));
    const ChangePage after = run(store_->changes(0, 10000));
    ASSERT_EQ(after.changes.size(), 100u);
    EXPECT_EQ(after.changes.back().key, key(1));
    EXPECT_EQ(after.changes.back().source, "client");
    EXPECT_EQ(after.cursor, test::integerOnFile(path_, "SELECT max(n) FROM change_log"));
}

// Deletions are kept for 90 days; a cursor from before one that was forgotten is too old, while
// reading from the start still works, and numbers are never given twice.
TEST_F(ChangeLog, OldDeletionsAreForgottenAndOlderCursorsRefused) {
    for (int n = 1; n <= 3; ++n) run(store_->upsert(test::transaction(key(n), "2024-03-01")));
    const std::int64_t early = run(store_->changes(0, 10000)).cursor;
    EXPECT_TRUE(run(store_->delete_(key(2))));
    run(store_->upsert(test::transaction(key(3), "2024-03-02")));
    store_.reset();
    // As if everything so far had been logged 100 days ago.
    test::runOnFile(path_, "DELETE FROM change_days; INSERT INTO change_days VALUES (date('now', '-100 days'), 1);"
                           "INSERT INTO change_days VALUES (date('now', '-95 days'), " + std::to_string(early + 3) + ");");
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    run(store_->upsert(test::transaction(key(4), "2024-03-01")));
    EXPECT_EQ(entries(), (std::vector<std::string>{"transaction 000000000001 client", "transaction 000000000003 client",
                                                   "transaction 000000000004 client"}));
    try {
        run(store_->changes(early, 10));
        ADD_FAILURE() << "a cursor from before a forgotten deletion was read";
    } catch (const DataStoreError& error) {
        EXPECT_STREQ(error.what(), "Cursor too old; list again");
    }
    EXPECT_EQ(run(store_->changes(early + 1, 10)).changes.size(), 2u);
    EXPECT_GT(run(store_->changes(0, 10)).changes.back().n, early + 2);
}

}  // namespace
}  // namespace norv
