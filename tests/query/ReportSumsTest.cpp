// Reports from the sums the store keeps per month, category and account, against the same report
// computed afresh from the listing, over random records changed and deleted, for every grouping
// and for ranges that cut months at either end.

#include "NorvSyncLib/handling/Report.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <random>

namespace norv {
namespace {

using test::key;

class ReportSums : public test::StoreFixture {
protected:
    std::mt19937 random_{20261217};

    TransactionDTO randomRecord(int n) {
        static const std::vector<std::string> categories = {"Food", "Rent", "Caf\u00e9", "", "Salary"};
        static const std::vector<std::string> accounts = {"Main", "Card", ""};
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2022 + static_cast<int>(random_() % 3),
                      1 + static_cast<int>(random_() % 12), 1 + static_cast<int>(random_() % 28));
        // Whole cents mostly; now and then an amount that is not, and a zero.
        double amount = (static_cast<int>(random_() % 200001) - 150000) / 100.0;
        if (random_() % 50 == 0) amount += 0.001;
        if (random_() % 100 == 0) amount = 0;
        return test::transaction(key(n), date, amount, categories[random_() % categories.size()],
                                 accounts[random_() % accounts.size()]);
    }

    void expectKeptEqualsFresh(const Request::Params& params) {
        const auto kept = run(store_->report(params));
        const auto fresh = run(store_->SyncStore::report(params));
        ASSERT_EQ(kept.size(), fresh.size()) << params.from.value_or("") << ".." << params.to.value_or("");
        for (size_t i = 0; i < kept.size(); ++i) {
            const auto& a = kept[i];
            const auto& b = fresh[i];
            EXPECT_EQ(std::tie(a.month, a.category, a.account, a.debitCount, a.creditCount),
                      std::tie(b.month, b.category, b.account, b.debitCount, b.creditCount));
            EXPECT_NEAR(a.debits, b.debits, 1e-6);
            EXPECT_NEAR(a.credits, b.credits, 1e-6);
        }
    }
};

TEST_F(ReportSums, KeptSumsEqualAFreshComputationForEveryGroupingAndRange) {
    for (int n = 1; n <= 600; ++n) run(store_->upsert(randomRecord(n)));
    for (int n = 1; n <= 600; n += 3) run(store_->upsert(randomRecord(n)));  // moved to another group
    for (int n = 2; n <= 600; n += 7) run(store_->delete_(key(n)));
    const std::vector<std::vector<std::string>> groupings = {
        {"month"}, {"category"}, {"account"}, {"month", "category"}, {"category", "account"}, {"account", "month"}};
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> ranges = {
        {std::nullopt, std::nullopt}, {"2022-03-01", "2023-06-30"}, {"2022-03-15", "2023-06-10"},
        {"2023-02-03", "2023-02-20"}, {"2023-05-01", std::nullopt}, {std::nullopt, "2022-12-31"},
        {"2023-01-31", "2023-02-01"}, {"2024-02-29", "2024-03-31"}};
    for (const auto& grouping : groupings) {
        for (const auto& [from, to] : ranges) {
            expectKeptEqualsFresh({.from = from, .to = to, .groupBy = grouping});
        }
    }
}

// The sums a report folds are read once per change of the data: each change shows in the next
// report, whether a client or another program made it.
TEST_F(ReportSums, EachChangeShowsInTheNextReport) {
    const Request::Params byMonthAndCategory{.groupBy = std::vector<std::string>{"month", "category"}};
    for (int n = 1; n <= 50; ++n) run(store_->upsert(randomRecord(n)));
    expectKeptEqualsFresh(byMonthAndCategory);
    run(store_->upsert(randomRecord(51)));
    expectKeptEqualsFresh(byMonthAndCategory);
    run(store_->delete_(key(3)));
    expectKeptEqualsFresh(byMonthAndCategory);
    test::runOnFile(path_, "UPDATE transactions SET amount = amount - 7, catKey = 'Moved', cat = 'Moved' WHERE pk % 5 = 0");
    expectKeptEqualsFresh(byMonthAndCategory);
}

// Amounts in whole cents stay exact however many are added: 0.10 twenty thousand times (adding the
// doubles would end beside 2000).
TEST_F(ReportSums, CentsStayExact) {
    std::string rows = "BEGIN;";
    for (int n = 0; n < 20000; ++n) {
        rows += "INSERT INTO transactions (date, amount, catKey, cat) VALUES (" +
                std::to_string(parseDayDate("2024-05-10")->time_since_epoch().count()) + ", 0.1, 'Tea', 'Tea');";
    }
    test::runOnFile(path_, rows + "COMMIT;");
    const auto report = run(store_->report(Request::Params{.groupBy = std::vector<std::string>{"month"}}));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].month, "2024-05");
    EXPECT_EQ(report[0].credits, 2000.0);
    EXPECT_EQ(report[0].creditCount, 20000);
}

TEST_F(ReportSums, AGroupingOtherThanOneOrTwoKnownKeysIsRefused) {
    for (const auto& groupBy : std::vector<std::vector<std::string>>{{"week"}, {"month", "month"}, {"month", "category", "account"}}) {
        try {
            run(store_->report(Request::Params{.groupBy = groupBy}));
            ADD_FAILURE() << groupBy[0];
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "groupBy takes one or two of \"month\", \"category\", \"account\"");
        }
    }
}

}  // namespace
}  // namespace norv
