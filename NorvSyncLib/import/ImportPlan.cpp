/*
 * Decides what an import has to write without talking to the store. planImport takes the records
 * in file order, picks what each is compared with, merges the two and drops the result when
 * sameData finds nothing new. A planned write holds a whole record, so a later record with the
 * same uuid can build on it.
 */
#include "NorvSyncLib/import/ImportPlan.hpp"

#include <string>
#include <unordered_map>

namespace norv {

TransactionDTO mergedInto(const TransactionDTO& existing, const ImportRecord& imported) {
    TransactionDTO merged = existing;
    size_t f = 0;
    forEachField<TransactionDTO>([&](const auto& field) {
        // Counts every field, copied or not, because the bits of given are numbered by position in
        // the field table.
        const size_t i = f++;
        if (field.role == FieldRole::value && imported.given.test(i)) {
            merged.*field.member = imported.record.*field.member;
        }
    });
    merged.modifiedAt.clear();  // the store stamps the change
    return merged;
}

bool sameData(const TransactionDTO& a, const TransactionDTO& b) {
    bool same = true;
    forEachField<TransactionDTO>([&](const auto& field) {
        if (field.role != FieldRole::stamp) same = same && a.*field.member == b.*field.member;
    });
    return same;
}

ImportPlan planImport(const std::vector<ImportRecord>& records, const std::vector<std::optional<TransactionDTO>>& existing,
                      const std::vector<bool>& skip) {
    ImportPlan plan;
    std::unordered_map<std::string, size_t> plannedIndex;
    for (size_t i = 0; i < records.size(); ++i) {
        if (skip[i]) continue;
        const auto earlier = plannedIndex.find(records[i].record.uuid);
        // An earlier planned write wins over the stored copy: if the file changes first the amount
        // and then the description of one uuid, the second write holds both. The pointer reaches
        // into plan.writes, so a push_back ends its use.
        const TransactionDTO* base = earlier != plannedIndex.end() ? &plan.writes[earlier->second].record
                                     : existing[i]                 ? &*existing[i]
                                                                   : nullptr;
        if (!base) {
            plannedIndex[records[i].record.uuid] = plan.writes.size();
            plan.writes.push_back({i, records[i].record, true});
            continue;
        }
        TransactionDTO merged = mergedInto(*base, records[i]);
        if (sameData(merged, *base)) {
            ++plan.unchanged;
            continue;
        }
        plannedIndex[records[i].record.uuid] = plan.writes.size();
        plan.writes.push_back({i, std::move(merged), false});
    }
    return plan;
}

}  // namespace norv
