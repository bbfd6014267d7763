#pragma once
// What an import writes: each record merged into what the store holds (or into an earlier record
// of the same file with the same key), and nothing for records that would not change.

#include "NorvSyncLib/import/ImportRecord.hpp"

#include <optional>
#include <vector>

namespace norv {

// The record as it should be after the import: `existing` with the fields the file sets.
TransactionDTO mergedInto(const TransactionDTO& existing, const ImportRecord& imported);
// Whether two records hold the same data (the store's own stamps aside).
bool sameData(const TransactionDTO& a, const TransactionDTO& b);

struct PlannedWrite {
    size_t source;  // the imported record it comes from
    TransactionDTO record;
    bool adding;
};

struct ImportPlan {
    std::vector<PlannedWrite> writes;
    size_t unchanged = 0;
};

// `existing[i]` is what the store holds under records[i]'s key; records marked `skip` (their
// look-up failed) are left out.
ImportPlan planImport(const std::vector<ImportRecord>& records, const std::vector<std::optional<TransactionDTO>>& existing,
                      const std::vector<bool>& skip);

}  // namespace norv
