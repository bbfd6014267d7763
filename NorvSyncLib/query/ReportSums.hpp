#pragma once
// A report from the sums the store keeps per month, category and account (see SchemaSteps.cpp): the
// whole months of the range from the sums (with the few amounts that are not whole cents added
// from their own index), the days of a month the range cuts into at either end from the rows.
// Its cost is the number of groups plus the rows of at most two months: the kept sums are read
// from the file once per change of the data and folded in memory for each report.

#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norv {

// The kept sums of every month, category and account, as of the file's change count. Shared by
// the readers; each report takes the rows of its own snapshot.
class KeptSums {
public:
    struct Row {
        std::string month, catKey, accountKey;
        std::int64_t debitCents, creditCents, debits, credits;
    };
    using Rows = std::vector<Row>;  // ordered by month, category, account

    // Inside the caller's read transaction: the rows as that snapshot holds them.
    std::shared_ptr<const Rows> of(sqlite::Database& db);

private:
    std::mutex mutex_;
    std::int64_t changeCount_ = -1;
    std::shared_ptr<const Rows> rows_;
};

std::vector<ReportRowDTO> keptReport(sqlite::Database& db, KeptSums& sums, const std::optional<Request::Params>& params);

}  // namespace norv
