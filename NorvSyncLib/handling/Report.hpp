#pragma once
// Reports: the sums of debits and credits and how many of each, per month, category or account
// (one or two of them), over a range of days. Whole-cent amounts are summed as integer cents, so
// that a report of amounts in cents is exact however many it adds; other amounts are added as
// they are. Every store can answer from its listing (SyncStore::report); the persistent store
// answers from sums it keeps per month, category and account.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace norv {

struct ReportGrouping {
    bool month = false;
    bool category = false;
    bool account = false;
};

// The request's groupBy; by month when it names none. Throws std::invalid_argument with the text
// a client is answered for anything but one or two of "month", "category", "account".
ReportGrouping reportGroupingOf(const std::optional<Request::Params>& params);

class ReportTotals {
public:
    explicit ReportTotals(ReportGrouping grouping) : grouping_(grouping) {}

    // One transaction, with its month ("yyyy-MM") and its category and account as compared.
    void add(const std::string& month, const std::string& category, const std::string& account, double amount);
    // Sums kept elsewhere: whole cents of each sign and how many transactions of each. Cheapest
    // when groups come in the order of rows().
    void addKept(std::string_view month, std::string_view category, std::string_view account,
                 std::int64_t debitCents, std::int64_t creditCents, std::int64_t debits, std::int64_t credits);
    // An amount that is not whole cents, already counted with the kept sums.
    void addUncounted(const std::string& month, const std::string& category, const std::string& account, double amount);

    // One row per group, ordered by month, category, account.
    std::vector<ReportRowDTO> rows() const;
    bool empty() const { return groups_.empty(); }

    struct Sums {
        std::int64_t debitCents = 0, creditCents = 0;
        double debitRest = 0, creditRest = 0;  // amounts that are not whole cents
        std::int64_t debits = 0, credits = 0;
    };
    // A group's row, with the grouped columns only.
    static ReportRowDTO rowOf(const ReportGrouping& grouping, std::string_view month, std::string_view category,
                              std::string_view account, const Sums& sums);

private:
    using Key = std::tuple<std::string, std::string, std::string>;

    Sums& groupOf(std::string_view month, std::string_view category, std::string_view account);

    ReportGrouping grouping_;
    std::map<Key, Sums> groups_;
};

// The cents of an amount that is a whole number of cents (as the store's statistics count them).
std::optional<std::int64_t> wholeCents(double amount);

}  // namespace norv
