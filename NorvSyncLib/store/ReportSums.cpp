/*
 * Builds a report over an optional date range by joining two sources in one ReportTotals: stored
 * monthly sums for the months the range covers whole, and single transaction rows for the days
 * left over at its ends. keptReport picks the boundaries and runs every read inside one read
 * transaction. KeptSums::of gives it the monthly sums from memory, reloading them when the
 * database's change count differs from the remembered one. That cache is shared between callers
 * and guarded by a mutex.
 */
#include "NorvSyncLib/store/ReportSums.hpp"

#include "NorvSyncLib/handling/Report.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/Schema.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace norv {
namespace {

using std::chrono::year_month;
using std::chrono::year_month_day;

// Missing or unparsable text gives nullopt, which keptReport treats as an open end. The check
// comes first because std::stoi throws on text that is not a number.
std::optional<year_month_day> dayOf(const std::optional<std::string>& text) {
    if (!text || !parseDayDate(*text)) return std::nullopt;
    return year_month_day{std::chrono::year(std::stoi(text->substr(0, 4))),
                          std::chrono::month(static_cast<unsigned>(std::stoi(text->substr(5, 2)))),
                          std::chrono::day(static_cast<unsigned>(std::stoi(text->substr(8, 2))))};
}

// Zero padding makes text order equal to time order for years 0 to 9999, which the month
// comparisons in addKeptMonths rely on.
std::string monthText(year_month month) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u", static_cast<int>(month.year()), static_cast<unsigned>(month.month()));
    return text;
}

std::int64_t startOf(year_month month) { return rows::micros(*parseDayDate(monthText(month) + "-01")); }
std::int64_t startOfDay(const std::string& text) { return rows::micros(*parseDayDate(text)); }

// Must give the same text as the month column of report_sums, or one month would split into two
// groups.
std::string monthOfRow(std::int64_t micros) { return formatDayDate(rows::instantFrom(micros)).substr(0, 7); }

// The kept rows of the months from `first` to `last`, folded per group in memory (a hash of the
// grouped columns), then handed to the totals one group at a time.
void addKeptMonths(const KeptSums::Rows& kept, ReportTotals& totals, const ReportGrouping& grouping, const std::string& first,
                   const std::string& last) {
    using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
    struct KeyHash {
        size_t operator()(const Key& key) const {
            const std::hash<std::string_view> hash;
            return hash(std::get<0>(key)) * 31 * 31 + hash(std::get<1>(key)) * 31 + hash(std::get<2>(key));
        }
    };
    struct Sums {
        std::int64_t debitCents = 0, creditCents = 0, debits = 0, credits = 0;
    };
    // The keys are views into the strings of `kept`, so those rows must stay alive and unchanged
    // until the loop below has copied them.
    std::unordered_map<Key, Sums, KeyHash> groups;
    // The binary search needs rows sorted by month, as the query in KeptSums::of orders them.
    auto row = std::lower_bound(kept.begin(), kept.end(), first, [](const KeptSums::Row& row, const std::string& month) {
        return row.month < month;
    });
    for (; row != kept.end() && row->month <= last; ++row) {
        // A column that is not grouped becomes an empty view, so all its values fall into the same
        // group.
        Sums& sums = groups[Key{grouping.month ? std::string_view(row->month) : std::string_view(),
                                grouping.category ? std::string_view(row->catKey) : std::string_view(),
                                grouping.account ? std::string_view(row->accountKey) : std::string_view()}];
        sums.debitCents += row->debitCents;
        sums.creditCents += row->creditCents;
        sums.debits += row->debits;
        sums.credits += row->credits;
    }
    for (const auto& [key, sums] : groups) {
        totals.addKept(std::string(std::get<0>(key)), std::string(std::get<1>(key)), std::string(std::get<2>(key)),
                       sums.debitCents, sums.creditCents, sums.debits, sums.credits);
    }
}

// The kept sums count every amount but add only whole cents; the others come from their index.
void addUnevenAmounts(sqlite::Database& db, ReportTotals& totals, std::int64_t from, std::int64_t until) {
    // INDEXED BY makes the statement fail rather than scan the table if the partial index cannot
    // serve it, so the condition has to match the index's own. An amount of 12.345, for example,
    // raised the credit count by one but added 0 cents.
    auto query = db.prepared(std::string("SELECT date, catKey, accountKey, amount FROM transactions INDEXED BY "
                                         "transactions_uneven_amounts WHERE ") + kUnevenAmounts + " AND date >= ? AND date < ?");
    query->bind(1, from).bind(2, until);
    while (query->step()) totals.addUncounted(monthOfRow(query->integer(0)), query->text(1), query->text(2), query->real(3));
}

void addRows(sqlite::Database& db, ReportTotals& totals, std::int64_t from, std::int64_t until) {
    auto query = db.prepared("SELECT date, catKey, accountKey, amount FROM transactions WHERE date >= ? AND date < ?");
    query->bind(1, from).bind(2, until);
    while (query->step()) totals.add(monthOfRow(query->integer(0)), query->text(1), query->text(2), query->real(3));
}

// Leap years are covered: 2024-02-29 and 2023-02-28 are last days, 2024-02-28 is not.
bool isLastOfItsMonth(year_month_day day) {
    return year_month_day{day.year() / day.month() / std::chrono::last}.day() == day.day();
}

}  // namespace

// Call this inside a read transaction: otherwise a write between reading the count and reading the
// rows would file newer rows under the older count. Changes to sessions and steps move the count
// too, so they also cause a reload.
std::shared_ptr<const KeptSums::Rows> KeptSums::of(sqlite::Database& db) {
    const std::int64_t changeCount = db.queryInteger(kReadChangeCount);
    {
        std::lock_guard lock(mutex_);
        if (rows_ && changeCount == changeCount_) return rows_;
    }
    // Loaded without the lock, so two callers may both load; each still returns the rows of its
    // own snapshot.
    auto rows = std::make_shared<Rows>();
    auto query = db.prepared("SELECT month, catKey, accountKey, debitCents, creditCents, debits, credits FROM report_sums "
                             "ORDER BY month, catKey, accountKey");
    while (query->step()) {
        rows->push_back({query->text(0), query->text(1), query->text(2), query->integer(3), query->integer(4),
                         query->integer(5), query->integer(6)});
    }
    std::lock_guard lock(mutex_);
    changeCount_ = changeCount;  // rows of an older snapshot are right for that count only
    rows_ = rows;
    return rows;
}

std::vector<ReportRowDTO> keptReport(sqlite::Database& db, KeptSums& sums, const std::optional<Request::Params>& params) {
    const ReportGrouping grouping = reportGroupingOf(params);
    ReportTotals totals(grouping);
    const auto from = dayOf(params ? params->from : std::nullopt), to = dayOf(params ? params->to : std::nullopt);
    // A month cut at its start is left to the rows: from 2024-03-15, the first whole month is
    // 2024-04.
    const year_month first = !from                         ? year_month{std::chrono::year{0}, std::chrono::January}
                             : from->day() == std::chrono::day{1} ? from->year() / from->month()
                                                                  : from->year() / from->month() + std::chrono::months{1};
    // Likewise at the end: up to 2024-06-10, the last whole month is 2024-05.
    const year_month last = !to                     ? year_month{std::chrono::year{9999}, std::chrono::December}
                            : isLastOfItsMonth(*to) ? to->year() / to->month()
                                                    : to->year() / to->month() - std::chrono::months{1};
    const std::int64_t rangeStart = from ? startOfDay(*params->from) : INT64_MIN;
    const std::int64_t rangeEnd = to ? startOfDay(*params->to) + 1 : INT64_MAX;  // a day is stored as its start
    sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);
    // No whole month lies inside, as with 2024-03-10 to 2024-04-20 (first 2024-04, last 2024-03),
    // so rows alone answer.
    if (first > last) {
        addRows(db, totals, rangeStart, rangeEnd);
        return totals.rows();
    }
    const std::int64_t wholeStart = from ? startOf(first) : INT64_MIN;
    const std::int64_t wholeEnd = to ? startOf(last + std::chrono::months{1}) : INT64_MAX;
    // The pointer returned by `of` lives until this call ends, which keeps the rows alive even if
    // another thread replaces the cache.
    addKeptMonths(*sums.of(db), totals, grouping, monthText(first), monthText(last));
    addUnevenAmounts(db, totals, wholeStart, wholeEnd);
    // The row ranges meet the whole months without overlap. When the range starts on the first or
    // ends on the last day of a month, the matching query has an empty interval and adds nothing.
    if (from) addRows(db, totals, rangeStart, wholeStart);
    if (to) addRows(db, totals, wholeEnd, rangeEnd);
    return totals.rows();
}

}  // namespace norv
