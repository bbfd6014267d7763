/*
 * Answers a report by folding monthly sums in memory and reading single transactions only for what
 * those sums lack. `keptReport` splits the asked range into whole months and cut ends under one
 * read transaction. `KeptSums::of` hands out the month rows, shared between readers under a mutex,
 * and `foldGroups` adds them up per group. The groups hold views into those rows, so the rows must
 * outlive them. Uneven amounts and cut days gather in a `ReportTotals`, which `rowsOf` joins with
 * the groups at the end.
 */
#include "NorvSyncLib/query/ReportSums.hpp"

#include "NorvSyncLib/handling/Report.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/Schema.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace norv {
namespace {

using std::chrono::year_month;
using std::chrono::year_month_day;

// A missing text, or one `parseDayDate` refuses, gives nothing, and the report is then open at
// that end. The fixed positions fit a date such as 2024-03-15.
std::optional<year_month_day> dayOf(const std::optional<std::string>& text) {
    if (!text || !parseDayDate(*text)) return std::nullopt;
    return year_month_day{std::chrono::year(std::stoi(text->substr(0, 4))),
                          std::chrono::month(static_cast<unsigned>(std::stoi(text->substr(5, 2)))),
                          std::chrono::day(static_cast<unsigned>(std::stoi(text->substr(8, 2))))};
}

// Zero-padded so that text order is month order (2024-09 before 2024-10), which the binary
// searches in `keptGroups` rely on.
std::string monthText(year_month month) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u", static_cast<int>(month.year()), static_cast<unsigned>(month.month()));
    return text;
}

std::int64_t startOf(year_month month) { return rows::micros(*parseDayDate(monthText(month) + "-01")); }
std::int64_t startOfDay(const std::string& text) { return rows::micros(*parseDayDate(text)); }

std::string monthOfRow(std::int64_t micros) { return formatDayDate(rows::instantFrom(micros)).substr(0, 7); }

struct GroupSums {
    std::string_view month, category, account;
    ReportTotals::Sums sums;

    auto key() const { return std::tie(month, category, account); }
    void add(const KeptSums::Row& row) {
        sums.debitCents += row.debitCents;
        sums.creditCents += row.creditCents;
        sums.debits += row.debits;
        sums.credits += row.credits;
    }
};

// A column that is not grouped by stays empty, so rows that differ only there get equal keys and
// fall into one group.
GroupSums groupOf(const KeptSums::Row& row, const ReportGrouping& grouping) {
    return {grouping.month ? std::string_view(row.month) : std::string_view(),
            grouping.category ? std::string_view(row.catKey) : std::string_view(),
            grouping.account ? std::string_view(row.accountKey) : std::string_view()};
}

// Kept rows come ordered by month, category, account: for a grouping by a leading part of that
// order, a group is a run of rows; otherwise the groups are gathered in a hash, then ordered.
std::vector<GroupSums> foldGroups(std::span<const KeptSums::Row> rows, const ReportGrouping& grouping) {
    std::vector<GroupSums> groups;
    groups.reserve(std::min<size_t>(rows.size(), 1 << 16));
    // Month with account but no category can't take this path: rows food/A, food/B, rent/A of one
    // month would give A two separate runs.
    if (grouping.month && (grouping.category || !grouping.account)) {
        for (const auto& row : rows) {
            GroupSums group = groupOf(row, grouping);
            if (groups.empty() || groups.back().key() != group.key()) groups.push_back(group);
            groups.back().add(row);
        }
        return groups;
    }
    using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
    struct KeyHash {
        size_t operator()(const Key& key) const {
            const std::hash<std::string_view> hash;
            return (hash(std::get<0>(key)) * 31 + hash(std::get<1>(key))) * 31 + hash(std::get<2>(key));
        }
    };
    // Holds positions in `groups`, not pointers, since `push_back` may move the groups once the
    // reserved room is used up.
    std::unordered_map<Key, size_t, KeyHash> placeOf;
    for (const auto& row : rows) {
        GroupSums group = groupOf(row, grouping);
        auto [place, added] = placeOf.try_emplace(group.key(), groups.size());
        if (added) groups.push_back(group);
        groups[place->second].add(row);
    }
    std::sort(groups.begin(), groups.end(), [](const GroupSums& a, const GroupSums& b) { return a.key() < b.key(); });
    return groups;
}

// The kept rows of the months from `first` to `last`, folded per group in their order.
std::vector<GroupSums> keptGroups(const KeptSums::Rows& kept, const ReportGrouping& grouping, const std::string& first,
                                  const std::string& last) {
    const auto byMonth = [](const KeptSums::Row& row, const std::string& month) { return row.month < month; };
    // Both ends count: from 2024-02 to 2024-04, `begin` is the first row of February or later and
    // `end` the first row after April.
    const auto begin = std::lower_bound(kept.begin(), kept.end(), first, byMonth);
    const auto end = std::upper_bound(begin, kept.end(), last, [](const std::string& month, const KeptSums::Row& row) {
        return month < row.month;
    });
    return foldGroups({begin, end}, grouping);
}

// The kept groups with what was added beside them (amounts that are not whole cents, the days of
// cut months); without any, the groups are the rows.
std::vector<ReportRowDTO> rowsOf(const std::vector<GroupSums>& kept, ReportTotals& beside, const ReportGrouping& grouping) {
    if (beside.empty()) {
        std::vector<ReportRowDTO> rows;
        rows.reserve(kept.size());
        for (const auto& group : kept) rows.push_back(ReportTotals::rowOf(grouping, group.month, group.category, group.account, group.sums));
        return rows;
    }
    // One group can have sums on both sides, such as a category with whole months kept and cut
    // days beside, so they are merged before rows are made.
    for (const auto& group : kept) {
        beside.addKept(group.month, group.category, group.account, group.sums.debitCents, group.sums.creditCents,
                       group.sums.debits, group.sums.credits);
    }
    return beside.rows();
}

// The kept sums count every amount but add only whole cents; the others come from their index.
void addUnevenAmounts(sqlite::Database& db, ReportTotals& totals, std::int64_t from, std::int64_t until) {
    // `INDEXED BY` makes SQLite refuse the statement if that index can't serve it, so the
    // condition must keep matching the index. `addUncounted` is used because the kept counts
    // already include these rows.
    auto query = db.prepared(std::string("SELECT date, catKey, accountKey, amount FROM transactions INDEXED BY "
                                         "transactions_uneven_amounts WHERE ") + kUnevenAmounts + " AND date >= ? AND date < ?");
    query->bind(1, from).bind(2, until);
    while (query->step()) totals.addUncounted(monthOfRow(query->integer(0)), query->text(1), query->text(2), query->real(3));
}

// Takes each row in full, count and amount, so its range must not overlap the months taken from
// the kept sums, or rows would be added twice.
void addRows(sqlite::Database& db, ReportTotals& totals, std::int64_t from, std::int64_t until) {
    auto query = db.prepared("SELECT date, catKey, accountKey, amount FROM transactions WHERE date >= ? AND date < ?");
    query->bind(1, from).bind(2, until);
    while (query->step()) totals.add(monthOfRow(query->integer(0)), query->text(1), query->text(2), query->real(3));
}

bool isLastOfItsMonth(year_month_day day) {
    return year_month_day{day.year() / day.month() / std::chrono::last}.day() == day.day();
}

}  // namespace

std::shared_ptr<const KeptSums::Rows> KeptSums::of(sqlite::Database& db) {
    // Read in the same snapshot as the rows below; otherwise a write in between could file newer
    // rows under an older count.
    const std::int64_t changeCount = db.queryInteger(kReadChangeCount);
    {
        std::lock_guard lock(mutex_);
        if (rows_ && changeCount == changeCount_) return rows_;
    }
    // Filled without the lock, so other readers aren't held up by the file. Two may do this at
    // once; each returns the rows it read itself, and the last to finish leaves its own for later
    // reports.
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
    // A month counts as whole only if the range covers all of it: from 2024-01-15 to 2024-04-10
    // gives February to March. An open end reaches to year 0 or 9999.
    const year_month first = !from                         ? year_month{std::chrono::year{0}, std::chrono::January}
                             : from->day() == std::chrono::day{1} ? from->year() / from->month()
                                                                  : from->year() / from->month() + std::chrono::months{1};
    const year_month last = !to                     ? year_month{std::chrono::year{9999}, std::chrono::December}
                            : isLastOfItsMonth(*to) ? to->year() / to->month()
                                                    : to->year() / to->month() - std::chrono::months{1};
    const std::int64_t rangeStart = from ? startOfDay(*params->from) : INT64_MIN;
    const std::int64_t rangeEnd = to ? startOfDay(*params->to) + 1 : INT64_MAX;  // a day is stored as its start
    sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);
    // No whole month lies inside, as from 2024-03-05 to 2024-03-20, where `first` is April and
    // `last` February. The rows alone answer; if `from` is after `to`, none match.
    if (first > last) {
        addRows(db, totals, rangeStart, rangeEnd);
        return totals.rows();
    }
    const std::int64_t wholeStart = from ? startOf(first) : INT64_MIN;
    const std::int64_t wholeEnd = to ? startOf(last + std::chrono::months{1}) : INT64_MAX;
    const auto kept = sums.of(db);  // held while the groups point into it
    const std::vector<GroupSums> groups = keptGroups(*kept, grouping, monthText(first), monthText(last));
    addUnevenAmounts(db, totals, wholeStart, wholeEnd);
    // For 2024-01-15 to 2024-04-10 these read January from the 15th and April up to the 10th.
    // Where an end falls on a month's edge, its range is empty and adds nothing.
    if (from) addRows(db, totals, rangeStart, wholeStart);
    if (to) addRows(db, totals, wholeEnd, rangeEnd);
    return rowsOf(groups, totals, grouping);
}

}  // namespace norv
