// Statistics of the persistent store, read from the figures that triggers keep with every write:
// the cost grows with the number of distinct categories and accounts, not with the rows.

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/Schema.hpp"

namespace norv {
namespace {

using sqlite::Database;

std::vector<std::string> keyColumn(Database& db, const char* sql) {
    std::vector<std::string> texts;
    auto query = db.prepared(sql);
    while (query->step()) texts.push_back(query->text(0));
    return distinctSorted(std::move(texts));  // keys written by other programs may not be canonical
}

// Whole cents are summed exactly as integers; the few other amounts are added from their index.
void readTotals(Database& db, Response::StatsPayload& stats) {
    auto totals = db.prepared("SELECT rowCount, debitCents, creditCents FROM transaction_totals WHERE id = 1");
    if (!totals->step()) throw std::runtime_error("the store's statistics are missing");
    stats.totalCount = totals->integer(0);
    stats.totalDebits = totals->real(1) / 100.0;
    stats.totalCredits = totals->real(2) / 100.0;
    auto uneven = db.prepared(std::string("SELECT TOTAL(CASE WHEN amount < 0 THEN amount END), "
                                          "TOTAL(CASE WHEN amount > 0 THEN amount END) FROM transactions "
                                          "INDEXED BY transactions_uneven_amounts WHERE ") + kUnevenAmounts);
    uneven->step();
    stats.totalDebits += uneven->real(0);
    stats.totalCredits += uneven->real(1);
}

Response::StatsPayload computeStats(Database& db) {
    sqlite::ScopedTransaction reading(db, sqlite::ScopedTransaction::Kind::read);
    Response::StatsPayload stats;
    readTotals(db, stats);
    if (stats.totalCount > 0) {
        auto range = db.prepared("SELECT (SELECT MIN(date) FROM transactions), (SELECT MAX(date) FROM transactions)");
        range->step();
        stats.dateRange = Response::DateRangeDTO{formatDayDate(rows::instantFrom(range->integer(0))),
                                                 formatDayDate(rows::instantFrom(range->integer(1)))};
    }
    stats.categories = keyColumn(db, "SELECT key FROM category_refs");
    stats.accounts = keyColumn(db, "SELECT key FROM account_refs");
    return stats;
}

}  // namespace

asio::awaitable<Response::StatsPayload> DataStore::stats() { co_return impl_->readNow(computeStats); }

}  // namespace norv
