// The store's change log: one entry per record for its newest change, numbered in commit order,
// from the daemon's own writes and from other programs' commits alike.

#include "StoreFixture.hpp"
#include "testutil/Records.hpp"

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

}  // namespace
}  // namespace norv
