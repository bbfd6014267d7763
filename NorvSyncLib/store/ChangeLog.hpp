#pragma once
// The store's change log, kept by triggers for every connection (see Schema.cpp): who the
// daemon's writes are said to come from, and reading the log after a cursor.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/store/Sqlite.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace norv {

// As the log stores them. A commit by anyone but the daemon's writer is the program's.
enum class ChangeSource : std::int64_t { program = 0, client = 1, device = 2 };

// Names the source of the writes that follow in the writer's transaction. The writer names
// itself "client" after BEGIN and "program" again before COMMIT, so that no other connection ever
// sees another source committed.
void setChangeSource(sqlite::Database& db, ChangeSource source);

// The entries after `since` and up to `upTo`, at most `limit`, in number order. Throws
// DataStoreError "Cursor too old; list again" when deletions after `since` are no longer in the log.
ChangePage readChanges(sqlite::Database& db, std::int64_t since, std::int64_t limit,
                       std::int64_t upTo = INT64_MAX);

// The number of the newest entry, 0 for an empty log.
std::int64_t newestChangeIn(sqlite::Database& db);

// Calls each(kind, key as stored) for every record that other programs changed since the last
// call, and moves the mark past them; inside the writer's transaction. The mirror stamps these,
// so that they travel like the daemon's own changes (a row another program deleted becomes a
// deletion). True when there was any.
bool takeProgramChanges(sqlite::Database& db, const std::function<void(const char*, const std::string&)>& each);

}  // namespace norv
