#include "NorvSyncLib/store/ReportSums.hpp"

#include "NorvSyncLib/handling/Report.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/Schema.hpp"

#include <chrono>
#include <climits>
#include <cstdio>

namespace norv {
namespace {

using std::chrono::year_month;
using std::chrono::year_month_day;

std::optional<year_month_day> dayOf(const std::optional<std::string>& text) {
    if (!text || !parseDayDate(*text)) return std::nullopt;
    return year_month_day{std::chrono::year(std::stoi(text->substr(0, 4))),
                          std::chrono::month(static_cast<unsigned>(std::stoi(text->substr(5, 2)))),
                          std::chrono::day(static_cast<unsigned>(std::stoi(text->substr(8, 2))))};
}

std::string monthText(year_month month) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u", static_cast<int>(month.year()), static_cast<unsigned>(month.month()));
    return text;
}

std::int64_t startOf(year_month month) { return rows::micros(*parseDayDate(monthText(month) + "-01")); }
std::int64_t startOfDay(const std::string& text) { return rows::micros(*parseDayDate(text)); }

std::string monthOfRow(std::int64_t micros) { return formatDayDate(rows::instantFrom(micros)).substr(0, 7); }

// Summed by SQLite over the columns grouped by (in the table's key order, so that grouping by
// month, or month and category, needs no sort): one row per group reaches the totals.
void addKeptMonths(sqlite::Database& db, ReportTotals& totals, const ReportGrouping& grouping, const std::string& first,
                   const std::string& last) {
    std::string columns, groups;
    for (auto [grouped, column] : {std::pair{grouping.month, "month"}, {grouping.category, "catKey"},
                                   {grouping.account, "accountKey"}}) {
        columns += std::string(grouped ? column : "''") + ", ";
        if (grouped) groups += std::string(groups.empty() ? "" : ", ") + column;
    }
    auto query = db.prepared("SELECT " + columns + "sum(debitCents), sum(creditCents), sum(debits), sum(credits) "
                             "FROM report_sums WHERE month >= ? AND month <= ? GROUP BY " + groups);
    query->bind(1, first).bind(2, last);
    while (query->step()) {
        totals.addKept(query->text(0), query->text(1), query->text(2), query->integer(3), query->integer(4),
                       query->integer(5), query->integer(6));
    }
}

// The kept sums count every amount but add only whole cents; the others come from their index.
void addUnevenAmounts(sqlite::Database& db, ReportTotals& totals, std::int64_t from, std::int64_t until) {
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

bool isLastOfItsMonth(year_month_day day) {
    return year_month_day{day.year() / day.month() / std::chrono::last}.day() == day.day();
}

}  // namespace

std::vector<ReportRowDTO> keptReport(sqlite::Database& db, const std::optional<Request::Params>& params) {
    const ReportGrouping grouping = reportGroupingOf(params);
    ReportTotals totals(grouping);
    const auto from = dayOf(params ? params->from : std::nullopt), to = dayOf(params ? params->to : std::nullopt);
    const year_month first = !from                         ? year_month{std::chrono::year{0}, std::chrono::January}
                             : from->day() == std::chrono::day{1} ? from->year() / from->month()
                                                                  : from->year() / from->month() + std::chrono::months{1};
    const year_month last = !to                     ? year_month{std::chrono::year{9999}, std::chrono::December}
                            : isLastOfItsMonth(*to) ? to->year() / to->month()
                                                    : to->year() / to->month() - std::chrono::months{1};
    const std::int64_t rangeStart = from ? startOfDay(*params->from) : INT64_MIN;
    const std::int64_t rangeEnd = to ? startOfDay(*params->to) + 1 : INT64_MAX;  // a day is stored as its start
    sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);
    if (first > last) {
        addRows(db, totals, rangeStart, rangeEnd);
        return totals.rows();
    }
    const std::int64_t wholeStart = from ? startOf(first) : INT64_MIN;
    const std::int64_t wholeEnd = to ? startOf(last + std::chrono::months{1}) : INT64_MAX;
    addKeptMonths(db, totals, grouping, monthText(first), monthText(last));
    addUnevenAmounts(db, totals, wholeStart, wholeEnd);
    if (from) addRows(db, totals, rangeStart, wholeStart);
    if (to) addRows(db, totals, wholeEnd, rangeEnd);
    return totals.rows();
}

}  // namespace norv
