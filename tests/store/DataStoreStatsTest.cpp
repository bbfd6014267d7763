#include "NorvSyncLib/protocol/TextForms.hpp"
#include "store/StoreFixture.hpp"
#include "testutil/Records.hpp"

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

TEST_F(DataStoreStats, SignedSumsAndDayRange) {
    add(1, "2024-03-05", -10.5);
    add(2, "2024-01-02", -4.5);
    add(3, "2024-02-01", 0);
    add(4, "2024-02-10", 20);
    auto stats = run(store_->stats());
    EXPECT_EQ(stats.totalCount, 4);
    EXPECT_EQ(stats.totalDebits, -15);
    EXPECT_EQ(stats.totalCredits, 20);
    ASSERT_TRUE(stats.dateRange);
    EXPECT_EQ(stats.dateRange->earliest, "2024-01-02");
    EXPECT_EQ(stats.dateRange->latest, "2024-03-05");
}

TEST_F(DataStoreStats, OneTransactionGivesEqualEnds) {
    add(1, "2024-03-05", 1);
    auto stats = run(store_->stats());
    EXPECT_EQ(stats.totalDebits, 0);
    EXPECT_EQ(stats.dateRange->earliest, "2024-03-05");
    EXPECT_EQ(stats.dateRange->latest, "2024-03-05");
}

TEST_F(DataStoreStats, DistinctTextsSortedByCodePointAfterNormalisation) {
    add(1, "2024-01-01", -1, "food", "Main");
    add(2, "2024-01-01", -1, "food", "");
    add(3, "2024-01-01", -1, "Food", "savings");
    add(4, "2024-01-01", -1, "Caf\xC3\xA9", "Main");   // composed é
    add(5, "2024-01-01", -1, "Cafe\xCC\x81", "Main");  // decomposed é
    add(6, "2024-01-01", -1, "\xC3\x89picerie", "Main");
    auto stats = run(store_->stats());
    EXPECT_EQ(stats.categories, (std::vector<std::string>{"Caf\xC3\xA9", "Food", "food", "\xC3\x89picerie"}));
    EXPECT_EQ(stats.accounts, (std::vector<std::string>{"", "Main", "savings"}));
}

TEST_F(DataStoreStats, DayOfAnInstantFromAnotherDeviceIsTheLocalOne) {
    add(1, "2024-03-07", -1);
    const auto lateEvening = parseDayDate("2024-03-07").value() + std::chrono::hours(23);
    test::runOnFile(path_, "UPDATE transactions SET date = " + std::to_string(lateEvening.time_since_epoch().count()));
    auto stats = run(store_->stats());
    EXPECT_EQ(stats.dateRange->earliest, "2024-03-07");
    EXPECT_EQ(stats.dateRange->latest, "2024-03-07");
}

}  // namespace
}  // namespace norv
