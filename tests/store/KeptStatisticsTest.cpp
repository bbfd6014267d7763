// The statistics that the store keeps with every write equal a fresh computation over the rows,
// whatever writes them: this store's upserts, updates and deletes, or another program's SQL.

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <cmath>
#include <random>

namespace norv {
namespace {

using test::key;

// The figures computed from every row, through a connection of the test's own. Sums of amounts
// in whole cents are exact: they add integers.
Response::StatsPayload freshStatistics(const std::string& path, bool wholeCents) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, "SELECT amount, cat, account, date FROM transactions", -1, &rows, nullptr);
    Response::StatsPayload stats;
    std::int64_t debitCents = 0, creditCents = 0;
    std::vector<std::string> categories, accounts;
    // Starting at the opposite extremes lets the first row set both ends. With no rows they keep
    // these values, and the count check below leaves the date range unset.
    std::int64_t earliest = INT64_MAX, latest = INT64_MIN;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        const double amount = sqlite3_column_double(rows, 0);
        ++stats.totalCount;
        // Rounding restores the cents that the double misses: 0.29 * 100 gives 28.999999999999996,
        // which becomes 29.
        if (wholeCents) {
            (amount < 0 ? debitCents : creditCents) += std::llround(amount * 100);
        } else {
            (amount < 0 ? stats.totalDebits : stats.totalCredits) += amount;
        }
        // The text is copied at once, because SQLite's pointer is valid only until the next step.
        categories.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
        accounts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 2)));
        earliest = std::min<std::int64_t>(earliest, sqlite3_column_int64(rows, 3));
        latest = std::max<std::int64_t>(latest, sqlite3_column_int64(rows, 3));
    }
    // The statement must be finalized first: sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(rows);
    sqlite3_close(db);
    if (wholeCents) {
        stats.totalDebits = static_cast<double>(debitCents) / 100.0;
        stats.totalCredits = static_cast<double>(creditCents) / 100.0;
    }
    stats.categories = distinctSorted(categories);
    stats.accounts = distinctSorted(accounts);
    if (stats.totalCount > 0) {
        stats.dateRange = Response::DateRangeDTO{formatDayDate(TimePoint(std::chrono::microseconds(earliest))),
                                                 formatDayDate(TimePoint(std::chrono::microseconds(latest)))};
    }
    return stats;
}

class KeptStatistics : public test::StoreFixture {
protected:
    // The fixed seed repeats the same writes on every run with the same standard library, so a
    // failing step number can be reached again.
    std::mt19937 random_{20241216};
    // Chooses both the amounts drawn and how totals are compared, so a test sets it before its
    // first write.
    bool wholeCents_ = true;

    // A number from 0 to n - 1; n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // Amounts run from -20000.00 to 5000.00, so about four in five are debits. With wholeCents_
    // off, about one in three gets a third added and is no longer whole cents.
    double amount() {
        const double cents = std::uniform_int_distribution<int>(-2000000, 500000)(random_);
        if (wholeCents_ || below(3) > 0) return cents / 100.0;
        return cents / 1000.0 + 1.0 / 3.0;  // not whole cents
    }

    TransactionDTO randomRecord(int n) {
        // Some names differ only in case, or in whether the accent is part of the letter or a
        // separate mark. The empty name is drawn too.
        static const char* categories[] = {"Food", "food", "Caf\xC3\xA9", "Cafe\xCC\x81", "Rent", ""};
        static const char* accounts[] = {"Main", "Savings", "\xC3\x89pargne", ""};
        // Months run from 01 to 09 and days from 10 to 18, so every text is a real date.
        const std::string day = "2024-" + std::string(below(9) + 1 < 10 ? "0" : "") + std::to_string(below(9) + 1) + "-1" +
                                std::to_string(below(9));
        return test::transaction(key(n), day, amount(), categories[below(6)], accounts[below(4)]);
    }

    // Another program's write: plain SQL, canonical key columns filled as every writer must.
    void foreignWrite(int n) {
        const std::string amountText = std::to_string(amount());
        // The insert takes a random key and a date one day later for each step number. The update
        // and the delete pick the lowest and highest pk; on an empty table the subquery gives NULL
        // and no row matches.
        switch (below(3)) {
            case 0:
                test::runOnFile(path_, "INSERT INTO transactions (uuid, amount, cat, catKey, account, accountKey, date) "
                                       "VALUES (randomblob(16), " + amountText + ", 'Travel', 'Travel', 'Card', 'Card', " +
                                       std::to_string(1700000000000000 + n * 86400000000LL) + ")");
                break;
            case 1:
                test::runOnFile(path_, "UPDATE transactions SET amount = " + amountText +
                                       ", cat = 'Rent', catKey = 'Rent' WHERE pk = (SELECT MIN(pk) FROM transactions)");
                break;
            default:
                test::runOnFile(path_, "DELETE FROM transactions WHERE pk = (SELECT MAX(pk) FROM transactions)");
        }
    }

    void step(int i) {
        // Only 60 keys are drawn from, so upserts soon meet stored records and deletes find
        // something to remove.
        const int n = below(60);
        switch (below(5)) {
            case 0:
            case 1: run(store_->upsert(randomRecord(n))); break;  // a new record, or every field changed
            case 2: run(store_->delete_(key(n))); break;
            case 3: foreignWrite(i); break;
            default: {
                auto stored = run(store_->get(key(n)));
                if (!stored) break;
                // Changing only the sign moves the amount from one total to the other while count,
                // names and dates stay the same.
                stored->amount = -stored->amount;
                run(store_->upsert(*stored));
            }
        }
    }

    // A failed ASSERT leaves only this method, not the calling loop, so the step number in each
    // message tells where the figures first parted.
    void expectEqualToFresh(int i) {
        const auto kept = run(store_->stats());
        const auto fresh = freshStatistics(path_, wholeCents_);
        ASSERT_EQ(kept.totalCount, fresh.totalCount) << "step " << i;
        if (wholeCents_) {
            ASSERT_EQ(kept.totalDebits, fresh.totalDebits) << "step " << i;
            ASSERT_EQ(kept.totalCredits, fresh.totalCredits) << "step " << i;
        } else {
            // The tolerance grows with the total: 1,000,000 may differ by 0.001. A total of zero
            // must match exactly.
            ASSERT_NEAR(kept.totalDebits, fresh.totalDebits, 1e-9 * std::abs(fresh.totalDebits)) << "step " << i;
            ASSERT_NEAR(kept.totalCredits, fresh.totalCredits, 1e-9 * std::abs(fresh.totalCredits)) << "step " << i;
        }
        ASSERT_EQ(kept.categories, fresh.categories) << "step " << i;
        ASSERT_EQ(kept.accounts, fresh.accounts) << "step " << i;
        // Both ranges must be present or both absent before their ends are read; an empty table
        // has none.
        ASSERT_EQ(kept.dateRange.has_value(), fresh.dateRange.has_value()) << "step " << i;
        if (kept.dateRange) {
            ASSERT_EQ(kept.dateRange->earliest, fresh.dateRange->earliest) << "step " << i;
            ASSERT_EQ(kept.dateRange->latest, fresh.dateRange->latest) << "step " << i;
        }
    }
};

TEST_F(KeptStatistics, EqualAFreshComputationAfterEveryWrite) {
    for (int i = 0; i < 300; ++i) {
        step(i);
        expectEqualToFresh(i);
    }
}

TEST_F(KeptStatistics, AmountsThatAreNotWholeCentsStayWithinRounding) {
    wholeCents_ = false;
    for (int i = 0; i < 200; ++i) {
        step(i);
        expectEqualToFresh(i);
    }
}

// Builds the statements from the name pattern, such as DROP TRIGGER transactions_logged_insert.
// There is no IF EXISTS, so a trigger that the schema lacks makes the SQL fail. The move trigger
// of session_steps does not fit the pattern and is dropped by the test itself.
std::string droppedLogTriggers() {
    std::string sql;
    for (const char* table : {"transactions", "sessions"}) {
        for (const char* change : {"insert", "update", "rekey", "delete"}) {
            sql += std::string("DROP TRIGGER ") + table + "_logged_" + change + ";";
        }
    }
    // Upper case is harmless here, as SQLite compares trigger names without regard to case.
    for (const char* change : {"INSERT", "UPDATE", "DELETE"}) sql += std::string("DROP TRIGGER session_steps_logged_") + change + ";";
    return sql;
}

TEST_F(KeptStatistics, AStoreFromBeforeTheStatisticsGainsThem) {
    for (int n = 0; n < 20; ++n) run(store_->upsert(randomRecord(n)));
    // The store lets go of the file before its tables are dropped from outside, and is opened anew
    // afterwards.
    store_.reset();
    test::runOnFile(path_, test::stampsOutOfRowsSql() +
                    "DROP TABLE transaction_totals; DROP TABLE category_refs; DROP TABLE account_refs;"
                    "DROP INDEX transactions_uneven_amounts; DROP TRIGGER transactions_counted;"
                    "DROP TRIGGER transactions_uncounted; DROP TRIGGER transactions_recounted;"
                    "DROP TABLE mirror_state; DROP TABLE mirror_stamps; DROP TABLE mirror_outbox; DROP TABLE mirror_counts; DROP TABLE mirror_parked;"
                    "DROP TABLE change_log; DROP TABLE change_marks; DROP TABLE change_days;" + droppedLogTriggers() +
                        "DROP TABLE report_sums; DROP TRIGGER transactions_reported; DROP TRIGGER transactions_unreported;"
                        "DROP TRIGGER transactions_rereported; DROP TABLE mirror_extras;"
                        "DROP TRIGGER transactions_extras_gone; DROP TRIGGER sessions_extras_gone; DROP TRIGGER session_steps_extras_gone;"
                        "DROP TRIGGER session_steps_logged_move;"
                        "DROP TABLE mirror_conflicts;"
                        "DROP TABLE search_index; DROP TABLE search_text; DROP TABLE search_pending;"
                        "DROP TRIGGER search_row_added; DROP TRIGGER search_row_changed; DROP TRIGGER search_row_removed;"
                        "PRAGMA user_version = 10000;");
    // Opening the file with the lowered user_version must rebuild what was dropped and fill it
    // from the 20 records already there.
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    expectEqualToFresh(0);
    // The records already there are in the change log and the report's sums from the start.
    EXPECT_EQ(run(store_->changes(0, 100)).changes.size(), 20u);
    // The qualified call runs the report of SyncStore itself, which serves as the measure for the
    // store's own.
    const auto kept = run(store_->report(std::nullopt)), fresh = run(store_->SyncStore::report(std::nullopt));
    ASSERT_EQ(kept.size(), fresh.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].creditCount + kept[i].debitCount, fresh[i].creditCount + fresh[i].debitCount);
    // A delete after the upgrade shows that the figures also follow new writes, not just the first
    // fill.
    run(store_->delete_(key(3)));
    expectEqualToFresh(1);
}

}  // namespace
}  // namespace norv
