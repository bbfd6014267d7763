#pragma once
// A report from the sums the store keeps per month, category and account (see Schema.cpp): the
// whole months of the range from the sums (with the few amounts that are not whole cents added
// from their own index), the days of a month the range cuts into at either end from the rows.
// Its cost is the number of groups plus the rows of at most two months.

#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/store/Sqlite.hpp"

#include <optional>
#include <vector>

namespace norv {

std::vector<ReportRowDTO> keptReport(sqlite::Database& db, const std::optional<Request::Params>& params);

}  // namespace norv
