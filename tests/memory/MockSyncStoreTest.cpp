/*
 * Runs the in-memory store's coroutines on a thread pool and checks armed errors, delayed and
 * cancelled upserts, listing, statistics and sessions. Most steps go through the fixture's run,
 * which waits for the result, so they happen in the order written. Tests about delays start the
 * upsert with co_spawn instead and keep hold of its outcome while they change the store or wait.
 * Errors, delays and observers are set on the store before the operation they are meant to affect.
 * Observers are called on pool threads, so what they record must be safe to read from the test
 * thread.
 */
#include "NorvSyncLib/memory/MockSyncStore.hpp"
#include "testutil/Await.hpp"
#include "testutil/Records.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::transaction;

class MockSyncStoreTest : public ::testing::Test {
protected:
    // Declared before the store because members are initialised in this order and the store takes
    // its executor from the pool; the store is also destroyed first.
    asio::thread_pool pool_{2};
    MockSyncStore store_{pool_.get_executor()};

    template <class T>
    T run(asio::awaitable<T> operation) {
        // An awaitable can only be moved, and it does nothing until it is awaited. An exception
        // thrown by the operation comes out of this call, which errorOf depends on.
        return await(pool_, std::move(operation));
    }
    // The error text an operation throws, or "" when it succeeds.
    template <class T>
    std::string errorOf(asio::awaitable<T> operation) {
        // The result is dropped, so a test that needs the value has to call run as well. An
        // exception with an empty message would look like success.
        try {
            run(std::move(operation));
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }
};

TEST(MockSyncErrorText, EveryCase) {
    EXPECT_STREQ(MockSyncError::conflict(test::transaction("T", "2024-01-01")).what(), "Server record changed");
    EXPECT_STREQ(MockSyncError::partialFailure(3, 2).what(), "Partial failure: 3 succeeded, 2 failed");
    // The counts go into the text as given, with no range check, so negative ones show up too.
    EXPECT_STREQ(MockSyncError::partialFailure(-1, -20).what(), "Partial failure: -1 succeeded, -20 failed");
    EXPECT_STREQ(MockSyncError::networkUnavailable().what(), "Network unavailable");
    EXPECT_STREQ(MockSyncError::quotaExceeded().what(), "iCloud quota exceeded");
    EXPECT_STREQ(MockSyncError::authenticationFailed().what(), "Authentication failed");
    EXPECT_EQ(MockSyncError::conflict(test::transaction("T", "2024-01-01")).serverRecord()->uuid, "T");
}

TEST_F(MockSyncStoreTest, ArmedErrorIsThrownOnceByWhicheverOperationRunsFirst) {
    run(store_.setError(MockSyncError::quotaExceeded()));
    run(store_.seed({transaction("A", "2024-01-01")}));  // seeding neither throws nor disarms
    run(store_.seedSession(test::session("S")));
    EXPECT_TRUE(run(store_.hasArmedError()));
    // The error is not tied to a kind of operation: reading a session that exists uses it up, and
    // the get after it succeeds.
    EXPECT_EQ(errorOf(store_.getSession("S")), "iCloud quota exceeded");
    EXPECT_EQ(errorOf(store_.get("A")), "");
    EXPECT_TRUE(run(store_.get("A")));

    // Any exception can be armed, and an empty one disarms.
    run(store_.setError(std::make_exception_ptr(std::runtime_error("disk on fire"))));
    EXPECT_EQ(errorOf(store_.stats()), "disk on fire");
    run(store_.setError(MockSyncError::networkUnavailable()));
    // Arming an empty pointer replaces the network error set just before, so the next operation
    // runs normally.
    run(store_.setError(std::exception_ptr{}));
    EXPECT_EQ(errorOf(store_.listSessions()), "");
}

TEST_F(MockSyncStoreTest, ArmedErrorFailsADelayedUpsertAtOnce) {
    // Atomic because the observer would run on a pool thread while the test thread reads the
    // count.
    std::atomic<int> observed{0};
    run(store_.setOnUpsert([&](const TransactionDTO&) { ++observed; }));
    run(store_.setUpsertDelay(std::chrono::hours(1)));
    run(store_.setError(MockSyncError::authenticationFailed()));
    auto upsert = asio::co_spawn(pool_, store_.upsert(transaction("A", "2024-01-01")), asio::use_future);
    // The delay is an hour, so being ready within five seconds shows that the armed error is
    // raised before the wait and not after it. The time limit keeps a regression from hanging the
    // test.
    ASSERT_EQ(upsert.wait_for(5s), std::future_status::ready) << "the upsert waited out its delay";
    EXPECT_THROW(upsert.get(), MockSyncError);
    EXPECT_TRUE(run(store_.transactions()).empty());
    EXPECT_EQ(observed, 0);
}

// Each upsert uses the delay in force when it starts. The slow one takes 600 ms; about 100 ms
// later the delay becomes 20 ms and the fast one starts, landing at about 120 ms. Both write key
// K, so the record that lands last stays, although its upsert began first.
TEST_F(MockSyncStoreTest, DelayedUpsertsLandInTheOrderTheirWaitsEnd) {
    std::mutex mutex;
    std::vector<std::string> landed;
    run(store_.setOnUpsert([&](const TransactionDTO& record) {
        std::lock_guard lock(mutex);
        landed.push_back(record.desc);
    }));
    auto first = transaction("K", "2024-01-01"), second = first;
    first.desc = "slow";
    second.desc = "fast";
    run(store_.setUpsertDelay(600ms));
    auto slow = asio::co_spawn(pool_, store_.upsert(first), asio::use_future);
    std::this_thread::sleep_for(100ms);  // the slow upsert has read its delay and waits
    run(store_.setUpsertDelay(20ms));
    auto fast = asio::co_spawn(pool_, store_.upsert(second), asio::use_future);
    EXPECT_FALSE(run(store_.get("K")));  // neither has landed yet, and get does not wait for them
    fast.get();
    EXPECT_EQ(run(store_.get("K"))->desc, "fast");
    slow.get();
    EXPECT_EQ(run(store_.get("K"))->desc, "slow");
    // Read without the mutex: both futures have completed by now, so no observer call can still be
    // running.
    EXPECT_EQ(landed, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(MockSyncStoreTest, CancelledDelayFailsTheUpsertAndStoresNothing) {
    std::atomic<int> observed{0};
    run(store_.setOnUpsert([&](const TransactionDTO&) { ++observed; }));
    run(store_.setUpsertDelay(std::chrono::hours(1)));
    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> outcome;
    // The completion handler passes the coroutine's exception to the promise, null on success.
    // Binding the slot to the handler is what connects the signal to the running upsert.
    asio::co_spawn(pool_, store_.upsert(transaction("A", "2024-01-01")),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) { outcome.set_value(error); }));
    // Gives the upsert time to reach its wait, so that the signal interrupts the delay itself.
    std::this_thread::sleep_for(50ms);
    asio::post(pool_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto error = future.get();
    // Must stop here on null, because rethrowing an empty exception_ptr is undefined behaviour.
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& cancelled) {
        // This is the code Asio gives for a cancelled wait. An exception of another type is not
        // caught and fails the test.
        EXPECT_EQ(cancelled.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(run(store_.transactions()).empty());
    EXPECT_EQ(observed, 0);
}

TEST_F(MockSyncStoreTest, UpsertReplacesWholeAndObserverSeesTheStoredRecord) {
    // Needs no lock, as each run returns only after its upsert, and so its observer call, has
    // finished.
    std::vector<TransactionDTO> seen;
    run(store_.setOnUpsert([&](const TransactionDTO& record) { seen.push_back(record); }));
    auto original = transaction("A", "2024-01-01");
    // Only the original has a balance. An upsert that merged fields would leave the 5 in place, so
    // the empty balance below proves that the whole record was replaced.
    original.balance = 5;
    run(store_.upsert(original));
    auto replacement = transaction("A", "2024-02-02", 9);
    run(store_.upsert(replacement));
    auto stored = *run(store_.get("A"));
    EXPECT_EQ(stored.date, "2024-02-02");
    EXPECT_FALSE(stored.balance);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].amount, 9);
    EXPECT_FALSE(run(store_.delete_("missing")));
    EXPECT_EQ(run(store_.transactions()).size(), 1u);
}

struct ListCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    std::string name;
    Request::Params params;
    std::vector<std::string> uuids;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class MockListing : public MockSyncStoreTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(MockListing, FiltersThenPagesNewestFirst) {
    auto withText = [](TransactionDTO t, std::string desc, std::string raw) {
        t.desc = std::move(desc);
        t.raw = std::move(raw);
        return t;
    };
    // C and D share a day, and the expected lists put C first. E has a date that cannot be read:
    // it heads the unfiltered list, and a readable bound on either side drops it.
    run(store_.seed({
        withText(transaction("A", "2024-03-01", -1, "Food", "Main"), "Caf\xC3\xA9 Zurich", "CARD"),
        withText(transaction("B", "2024-03-02", -1, "food", "Main"), "Bakery", "CARD"),
        withText(transaction("C", "2024-03-03", -1, "", "Savings"), "\xC3\x89" "COLE", "TRANSFER"),
        withText(transaction("D", "2024-03-03", -1, "Caf\x65\xCC\x81", "Main"), "Kiosk", "CARD"),  // decomposed é
        withText(transaction("E", "someday", -1, "Food", "Main"), "Undated", "CARD"),
    }));
    auto listed = run(store_.list(GetParam().params));
    std::vector<std::string> uuids;
    for (const auto& record : listed) uuids.push_back(record.uuid);
    EXPECT_EQ(uuids, GetParam().uuids);
}

// Paging comes after filtering: category Food keeps E and A, so offset 1 with limit 1 gives A.
// Paging first would pick C, which the filter then drops, leaving nothing. A negative limit means
// no limit, so offset 3 of E, C, D, B, A leaves B and A; a negative offset counts as 0, so limit 2
// gives E and C.
INSTANTIATE_TEST_SUITE_P(
    Cases, MockListing,
    ::testing::Values(
        ListCase{"everything", {}, {"E", "C", "D", "B", "A"}},
        ListCase{"fromSameDayAsTo", {.from = "2024-03-02", .to = "2024-03-02"}, {"B"}},
        ListCase{"validFromDropsUndated", {.from = "2024-03-02"}, {"C", "D", "B"}},
        ListCase{"unreadableFromIgnored", {.from = "March", .to = "2024-03-01"}, {"A"}},
        // D's category is the decomposed form of the same text: canonically equivalent texts match.
        ListCase{"searchInCapitals", {.search = "CAF\xC3\x89"}, {"D", "A"}},
        ListCase{"searchFindsLowerCasedNonAscii", {.search = "\xC3\xA9" "cole"}, {"C"}},
        ListCase{"searchIgnoresTagsAndType", {.search = "tag"}, {}},
        ListCase{"emptySearchFiltersNothing", {.search = ""}, {"E", "C", "D", "B", "A"}},
        ListCase{"categoryIsCaseSensitive", {.category = "Food"}, {"E", "A"}},
        ListCase{"categoryCanonicallyEquivalent", {.category = "Caf\xC3\xA9"}, {"D"}},
        ListCase{"emptyCategoryKeepsEmptyOnly", {.category = ""}, {"C"}},
        ListCase{"account", {.account = "Savings"}, {"C"}},
        ListCase{"pagesAfterFiltering", {.category = "Food", .limit = 1, .offset = 1}, {"A"}},
        ListCase{"limitZero", {.limit = 0}, {}},
        ListCase{"offsetBeyondEnd", {.offset = 10}, {}},
        ListCase{"negativeLimitMeansNone", {.limit = -1, .offset = 3}, {"B", "A"}},
        ListCase{"negativeOffsetMeansZero", {.limit = 2, .offset = -4}, {"E", "C"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(MockSyncStoreTest, StatisticsFollowTheAmountAndTextRules) {
    auto empty = run(store_.stats());
    EXPECT_EQ(empty.totalCount, 0);
    EXPECT_EQ(empty.totalDebits, 0);
    EXPECT_EQ(empty.totalCredits, 0);
    EXPECT_TRUE(empty.categories.empty());
    EXPECT_FALSE(empty.dateRange);

    // Debits are -10.5 and -4.5, together -15; 0 and -0.0 change neither sum. D's date cannot be
    // read, so it stays out of the date range, but its 20 still counts as a credit. D and E spell
    // the same category in composed and decomposed form and yield one entry. The empty account is
    // listed like the others.
    run(store_.seed({transaction("A", "2024-03-05", -10.5, "food", "Main"),
                     transaction("B", "2024-01-02", -4.5, "Food", ""),
                     transaction("C", "2024-02-01", 0, "food", "Main"),
                     transaction("D", "never", 20, "Caf\xC3\xA9", "Main"),
                     transaction("E", "2024-02-01", -0.0, "Cafe\xCC\x81", "Main")}));
    auto stats = run(store_.stats());
    EXPECT_EQ(stats.totalCount, 5);
    EXPECT_EQ(stats.totalDebits, -15);
    EXPECT_EQ(stats.totalCredits, 20);
    EXPECT_EQ(stats.categories, (std::vector<std::string>{"Caf\xC3\xA9", "Food", "food"}));
    EXPECT_EQ(stats.accounts, (std::vector<std::string>{"", "Main"}));
    ASSERT_TRUE(stats.dateRange);
    EXPECT_EQ(stats.dateRange->earliest, "2024-01-02");
    EXPECT_EQ(stats.dateRange->latest, "2024-03-05");

    MockSyncStore undated(pool_.get_executor());
    // With no readable date at all there is no range, even though the store is not empty.
    run(undated.seed({transaction("A", "03/05/2024")}));
    EXPECT_FALSE(run(undated.stats()).dateRange);
}

TEST_F(MockSyncStoreTest, SessionsAreKeptWholeNewestFirst) {
    auto older = test::session("S1", {test::step("a", 0)});
    older.updatedAt = "2024-01-01T00:00:00.000Z";
    auto newer = test::session("S2");
    newer.updatedAt = "2024-02-01T00:00:00.000Z";
    // The older session goes in first, so listing in order of insertion would put S1 ahead and
    // fail.
    run(store_.upsertSession(older));
    run(store_.upsertSession(newer));
    auto listed = run(store_.listSessions());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "S2");
    // Storing S1 again without steps must remove the stored step, not keep it beside the new data.
    older.steps.clear();
    run(store_.upsertSession(older));
    EXPECT_TRUE(run(store_.getSession("S1"))->steps.empty());
    EXPECT_TRUE(run(store_.deleteSession("S1")));
    EXPECT_FALSE(run(store_.deleteSession("S1")));
    EXPECT_FALSE(run(store_.getSession("S1")));
}

}  // namespace
}  // namespace norv
