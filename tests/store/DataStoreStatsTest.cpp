/*
 * Checks the debit total and the date range that stats() gives for a single transaction, first as
 * the store wrote it and then with its date changed directly in the file.
 */
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

namespace norv {
namespace {

using test::key;
using test::transaction;

class DataStoreStats : public test::StoreFixture {
protected:
    void add(int n, const std::string& date, double amount, const std::string& cat = "Food",
             const std::string& account = "Main") {
        run(store_->upsert(transaction(key(n), date, amount, cat, account)));
    }
};

TEST_F(DataStoreStats, OneTransactionGivesEqualEnds) {
    add(1, "2024-03-05", 1);
    auto stats = run(store_->stats());
    // The amount is positive and counts as a credit, so the debits stay at zero.
    EXPECT_EQ(stats.totalDebits, 0);
    EXPECT_EQ(stats.dateRange->earliest, "2024-03-05");
    EXPECT_EQ(stats.dateRange->latest, "2024-03-05");
}

TEST_F(DataStoreStats, DayOfAnInstantFromAnotherDeviceIsTheLocalOne) {
    add(1, "2024-03-07", -1);
    // One hour before local midnight is still 7 March here, though in UTC it may already be
    // another day.
    const auto lateEvening = parseDayDate("2024-03-07").value() + std::chrono::hours(23);
    test::runOnFile(path_, "UPDATE transactions SET date = " + std::to_string(lateEvening.time_since_epoch().count()));
    auto stats = run(store_->stats());
    EXPECT_EQ(stats.dateRange->earliest, "2024-03-07");
    EXPECT_EQ(stats.dateRange->latest, "2024-03-07");
}

}  // namespace
}  // namespace norv
