/*
 * Sums transactions into report rows. A request's groupBy becomes a grouping, each amount or kept
 * sum goes into the group its key selects, and the ordered map is read out as rows. Whole cents
 * and other amounts stay in separate sums until a row is made, which is where cents turn back into
 * a double. A store's default report feeds its listing through the same steps.
 */
#include "NorvSyncLib/handling/Report.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/handling/SyncStore.hpp"

#include <cmath>
#include <stdexcept>

namespace norv {

ReportGrouping reportGroupingOf(const std::optional<Request::Params>& params) {
    ReportGrouping grouping;
    if (!params || !params->groupBy || params->groupBy->empty()) {
        grouping.month = true;
        return grouping;
    }
    const auto& names = *params->groupBy;
    for (const auto& name : names) {
        bool* dimension = name == "month" ? &grouping.month : name == "category" ? &grouping.category
                          : name == "account"                 ? &grouping.account
                                                              : nullptr;
        // A null pointer is an unknown name and a set flag is a name given twice, so "month"
        // listed twice is refused just as three names are.
        if (!dimension || *dimension || names.size() > 2) {
            throw std::invalid_argument("groupBy takes one or two of \"month\", \"category\", \"account\"");
        }
        *dimension = true;
    }
    return grouping;
}

std::optional<std::int64_t> wholeCents(double amount) {
    // Written as a negated comparison so that NaN also fails. Below 1e13 the cents stay under
    // 1e15, a range where a double holds whole numbers exactly. Rounding and dividing back must
    // give the same number: 12.34 gives 1234, while 0.125 gives 13, then 0.13, and is refused.
    if (!(std::abs(amount) < 1e13) || std::round(amount * 100) / 100.0 != amount) return std::nullopt;
    return static_cast<std::int64_t>(std::round(amount * 100));
}

// Groups that come in their order (the kept sums do) go in at the end without a search.
ReportTotals::Sums& ReportTotals::groupOf(std::string_view month, std::string_view category, std::string_view account) {
    // A column outside the grouping is left empty in the key, so its different values fall into
    // one group. A key past the last one is then appended; an equal or earlier key takes the
    // ordinary lookup, which finds or creates the group.
    Key key{grouping_.month ? month : "", grouping_.category ? category : "", grouping_.account ? account : ""};
    if (groups_.empty() || groups_.rbegin()->first < key) return groups_.emplace_hint(groups_.end(), std::move(key), Sums{})->second;
    return groups_[std::move(key)];
}

void ReportTotals::add(const std::string& month, const std::string& category, const std::string& account, double amount) {
    if (amount == 0) return;  // neither a debit nor a credit
    Sums& sums = groupOf(month, category, account);
    ++(amount < 0 ? sums.debits : sums.credits);
    if (auto cents = wholeCents(amount)) {
        (amount < 0 ? sums.debitCents : sums.creditCents) += *cents;
    } else {
        (amount < 0 ? sums.debitRest : sums.creditRest) += amount;
    }
}

void ReportTotals::addKept(std::string_view month, std::string_view category, std::string_view account,
                           std::int64_t debitCents, std::int64_t creditCents, std::int64_t debits, std::int64_t credits) {
    // With no transactions counted there is nothing to report, and returning before groupOf keeps
    // an empty group out of the rows.
    if (debits == 0 && credits == 0) return;
    Sums& sums = groupOf(month, category, account);
    sums.debitCents += debitCents;
    sums.creditCents += creditCents;
    sums.debits += debits;
    sums.credits += credits;
}

void ReportTotals::addUncounted(const std::string& month, const std::string& category, const std::string& account,
                                double amount) {
    Sums& sums = groupOf(month, category, account);
    (amount < 0 ? sums.debitRest : sums.creditRest) += amount;
}

ReportRowDTO ReportTotals::rowOf(const ReportGrouping& grouping, std::string_view month, std::string_view category,
                                 std::string_view account, const Sums& sums) {
    ReportRowDTO row;
    if (grouping.month) row.month = month;
    if (grouping.category) row.category = category;
    if (grouping.account) row.account = account;
    row.debits = static_cast<double>(sums.debitCents) / 100.0 + sums.debitRest;
    row.credits = static_cast<double>(sums.creditCents) / 100.0 + sums.creditRest;
    row.debitCount = sums.debits;
    row.creditCount = sums.credits;
    return row;
}

std::vector<ReportRowDTO> ReportTotals::rows() const {
    std::vector<ReportRowDTO> rows;
    rows.reserve(groups_.size());
    for (const auto& [key, sums] : groups_) {
        const auto& [month, category, account] = key;
        rows.push_back(rowOf(grouping_, month, category, account, sums));
    }
    return rows;
}

// From the listing: every store can; it costs the rows in the range.
asio::awaitable<std::vector<ReportRowDTO>> SyncStore::report(std::optional<Request::Params> params) {
    ReportTotals totals(reportGroupingOf(params));
    Request::Params range;
    // Only the day range is passed on to the listing; the grouping has already been taken from the
    // parameters.
    if (params) range.from = params->from, range.to = params->to;
    auto records = co_await list(std::move(range));
    for (const auto& record : records) {
        totals.add(record.date.substr(0, 7), canonicalForm(record.cat), canonicalForm(record.account), record.amount);
    }
    co_return totals.rows();
}

}  // namespace norv
