// Statistics of the persistent store: aggregates and distinct values are computed by SQLite, so
// that the cost does not grow into loading every transaction; only the few distinct texts are
// normalised and ordered here.

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/store/StoreThread.hpp"

namespace norv {
namespace {

using sqlite::Database;

std::vector<std::string> distinctColumn(Database& db, const std::string& sql) {
    std::vector<std::string> texts;
    auto query = db.prepared(sql);
    while (query->step()) texts.push_back(query->text(0));
    return distinctSorted(std::move(texts));
}

Response::StatsPayload computeStats(Database& db) {
    Response::StatsPayload stats;
    auto totals = db.prepared(
        "SELECT COUNT(*), TOTAL(CASE WHEN amount < 0 THEN amount END), TOTAL(CASE WHEN amount > 0 THEN amount END), "
        "MIN(date), MAX(date) FROM transactions");
    totals->step();
    stats.totalCount = totals->integer(0);
    stats.totalDebits = totals->real(1);
    stats.totalCredits = totals->real(2);
    if (stats.totalCount > 0) {
        stats.dateRange = Response::DateRangeDTO{formatDayDate(rows::instantFrom(totals->integer(3))),
                                                 formatDayDate(rows::instantFrom(totals->integer(4)))};
    }
    // The key columns hold the canonical forms, so equivalent texts are already one value here.
    stats.categories = distinctColumn(db, "SELECT DISTINCT catKey FROM transactions");
    stats.accounts = distinctColumn(db, "SELECT DISTINCT accountKey FROM transactions");
    return stats;
}

}  // namespace

asio::awaitable<Response::StatsPayload> DataStore::stats() {
    return impl_->run([](Database& db) {
        sqlite::Transaction reading(db, sqlite::Transaction::Kind::read);
        return computeStats(db);
    });
}

}  // namespace norv
