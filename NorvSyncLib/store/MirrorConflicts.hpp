#pragma once
// The values that concurrent changes from other devices overwrote in this store, kept for 30 days
// so that a person can see what was lost and put it back (mirror.conflicts). Internal to the store;
// written on the writer's connection inside the write that applied the change.

#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"

#include <cstdint>
#include <vector>

namespace norv {

constexpr std::int64_t kConflictsKeptMillis = 30LL * 24 * 3600 * 1000;

// Keeps the conflicts of one record, noticed at `nowMillis`, and forgets those older than 30 days.
void noteConflicts(sqlite::Database& db, const char* kind, const std::string& key,
                   const std::vector<MemberConflict>& conflicts, std::int64_t nowMillis);
// The conflicts noticed in the 30 days before `nowMillis`, newest first.
std::vector<ConflictDTO> recentConflicts(sqlite::Database& db, std::int64_t nowMillis);

}  // namespace norv
