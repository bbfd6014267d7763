#pragma once
// The store's change log, kept by triggers for every connection (see Schema.cpp): who the
// daemon's writes are said to come from, and reading the log after a cursor.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/store/Sqlite.hpp"

namespace norv {

// As the log stores them. A commit by anyone but the daemon's writer is the program's.
enum class ChangeSource : std::int64_t { program = 0, client = 1, device = 2 };

// Names the source of the writes that follow in the writer's transaction. The writer names
// itself "client" after BEGIN and "program" again before COMMIT, so that no other connection ever
// sees another source committed.
void setChangeSource(sqlite::Database& db, ChangeSource source);

// The entries after `since`, at most `limit`, in number order. Throws DataStoreError "Cursor too
// old; list again" when deletions after `since` are no longer in the log.
ChangePage readChanges(sqlite::Database& db, std::int64_t since, std::int64_t limit);

}  // namespace norv
