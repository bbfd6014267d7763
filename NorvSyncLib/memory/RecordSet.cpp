/*
 * Selects, orders, pages and sums up a map of transactions for the stores. A listing gathers
 * pointers to the records, narrows them filter by filter, sorts what is left, cuts out the page
 * and only then copies records. The filters work together, so a record must pass all that are
 * given. Statistics take one walk over the whole map, without filters. The one-shot armed error
 * shares no data with either.
 */
#include "NorvSyncLib/memory/RecordSet.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <algorithm>
#include <utility>

namespace norv {
namespace {

using Records = std::vector<const TransactionDTO*>;

// A day bound applies only when it reads; while it applies, a record whose date does not read
// is dropped.
template <class Keep>
void applyDayBound(Records& records, const std::optional<std::string>& boundText, Keep keep) {
    if (!boundText) return;
    auto bound = parseDayDate(*boundText);
    // A bound that does not read filters nothing, not even records with unreadable dates.
    if (!bound) return;
    std::erase_if(records, [&](const TransactionDTO* record) {
        auto day = parseDayDate(record->date);
        return !day || !keep(*day, *bound);
    });
}

void applySearch(Records& records, const std::optional<std::string>& search) {
    if (!search || search->empty()) return;
    const std::string needle = foldedForSearch(*search);
    std::erase_if(records, [&](const TransactionDTO* r) {
        return !(containsFolded(r->desc, needle) || containsFolded(r->raw, needle) ||
                 containsFolded(r->cat, needle) || containsFolded(r->sub, needle) ||
                 containsFolded(r->account, needle));
    });
}

// Unlike an empty search, an empty wanted text is compared and keeps only records whose field
// equals it.
void applyEquality(Records& records, const std::optional<std::string>& wanted,
                   std::string TransactionDTO::*member) {
    if (!wanted) return;
    std::erase_if(records, [&](const TransactionDTO* r) { return !canonicallyEqual(r->*member, *wanted); });
}

// Newest date text first; equal dates by uuid, so that pages are stable.
void sortNewestFirst(Records& records) {
    std::sort(records.begin(), records.end(), [](const TransactionDTO* a, const TransactionDTO* b) {
        if (a->date != b->date) return a->date > b->date;
        return a->uuid < b->uuid;
    });
}

// With 10 records, offset 8 and limit 5, first is 8 and count is min(2, 5) = 2; offset 12 is cut
// to 10 and gives an empty page. The signs are tested before the casts, since a negative number
// would become a huge size_t.
std::vector<TransactionDTO> page(const Records& records, const std::optional<Request::Params>& params) {
    size_t first = 0, count = records.size();
    if (params && params->offset && *params->offset > 0) {
        first = std::min(records.size(), static_cast<size_t>(*params->offset));
    }
    count = records.size() - first;
    if (params && params->limit && *params->limit >= 0) count = std::min(count, static_cast<size_t>(*params->limit));
    std::vector<TransactionDTO> result;
    result.reserve(count);
    for (size_t i = first; i < first + count; ++i) result.push_back(*records[i]);
    return result;
}

}  // namespace

std::vector<TransactionDTO> listRecords(const RecordMap& records, const std::optional<Request::Params>& params) {
    Records selected;
    selected.reserve(records.size());
    for (const auto& [key, record] : records) selected.push_back(&record);
    if (params) {
        // Both bounds are inclusive: the same day as from and to selects that day.
        applyDayBound(selected, params->from, [](TimePoint day, TimePoint bound) { return day >= bound; });
        applyDayBound(selected, params->to, [](TimePoint day, TimePoint bound) { return day <= bound; });
        applySearch(selected, params->search);
        applyEquality(selected, params->category, &TransactionDTO::cat);
        applyEquality(selected, params->account, &TransactionDTO::account);
    }
    sortNewestFirst(selected);
    return page(selected, params);
}

Response::StatsPayload recordStats(const RecordMap& records) {
    Response::StatsPayload stats;
    stats.totalCount = static_cast<std::int64_t>(records.size());
    std::vector<std::string> categories, accounts;
    std::optional<TimePoint> earliest, latest;
    for (const auto& [key, record] : records) {
        // Debits keep their sign: -5 and -7 add -12. A zero amount enters neither total but is
        // counted.
        if (record.amount < 0) stats.totalDebits += record.amount;
        if (record.amount > 0) stats.totalCredits += record.amount;
        categories.push_back(record.cat);
        accounts.push_back(record.account);
        if (auto day = parseDayDate(record.date)) {
            if (!earliest || *day < *earliest) earliest = day;
            if (!latest || *day > *latest) latest = day;
        }
    }
    stats.categories = distinctSorted(std::move(categories));
    stats.accounts = distinctSorted(std::move(accounts));
    // Both ends are set by the first date that reads, so latest holds a value whenever earliest
    // does.
    if (earliest) stats.dateRange = Response::DateRangeDTO{formatDayDate(*earliest), formatDayDate(*latest)};
    return stats;
}

void ArmedError::throwIfArmed() {
    if (!error_) return;
    // Emptied before the throw, so the next call passes; a null pointer may not be rethrown, hence
    // the test above.
    std::rethrow_exception(std::exchange(error_, nullptr));
}

}  // namespace norv
