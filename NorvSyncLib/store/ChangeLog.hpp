#pragma once
// The store's change log, kept by triggers for every connection (see kCreateChangeLog in
// SchemaSteps.cpp): who the daemon's writes are said to come from, reading the log after a
// cursor, and the upkeep that keeps it near one entry per record.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norv {

// As the log stores them. A commit by anyone but the daemon's writer is the program's.
enum class ChangeSource : std::int64_t { program = 0, client = 1, device = 2 };

// Inside a write transaction: the entries after `after` that the triggers named "program" are
// `source`'s. The writer calls it before COMMIT for what its own writes logged, so that no other
// connection ever sees them named otherwise.
void nameChangesSource(sqlite::Database& db, std::int64_t after, ChangeSource source);
// Inside the write that applied a change from elsewhere: the entries after `after` overwrote a
// value changed here concurrently (read as "conflict":true). Kept beside the source, in a bit of
// its own.
void markConflicts(sqlite::Database& db, std::int64_t after);

// The entries after `since` and up to `upTo`, at most `limit` read, in number order; of a record
// read twice only its newer entry is kept. Throws DataStoreError "Cursor too old; list again"
// when deletions after `since` are no longer in the log.
ChangePage readChanges(sqlite::Database& db, std::int64_t since, std::int64_t limit,
                       std::int64_t upTo = INT64_MAX);

// The number of the newest entry, 0 for an empty log.
std::int64_t newestChangeIn(sqlite::Database& db);

// The entries at or below `upTo` that an entry after `from` (and up to `upTo`) of the same record
// has replaced, in number order. Reads in slices of a read transaction each.
std::vector<std::int64_t> supersededChanges(ReadConnections& readers, std::int64_t from, std::int64_t upTo);
// Inside a write transaction: removes these entries (never the log's newest, whose number the
// next entry would otherwise take again), and notes `compacted` as the upkeep's mark.
void removeChanges(sqlite::Database& db, const std::vector<std::int64_t>& numbers, std::int64_t compacted);
// The upkeep's mark: no entry at or below it has a newer entry of its record at or below it.
std::int64_t compactedChanges(sqlite::Database& db);

// Inside a write transaction: notes `first` as the first number logged on `day` (YYYY-MM-DD)
// unless the day has one.
void noteChangeDay(sqlite::Database& db, const std::string& day, std::int64_t first);
// Inside a write transaction: removes the deletions logged before `day` and raises the floor past
// them; cursors below it are then too old. The number of entries removed.
std::int64_t forgetDeletionsBefore(sqlite::Database& db, const std::string& day);

// Inside a write transaction, in a store put in place of another whose clients hold cursors of
// the other's log: the next numbers follow both logs' newest (`replacedNewest` is the other's),
// and every cursor below them is too old, so that a client lists again rather than miss a change.
void continueNumbersPast(sqlite::Database& db, std::int64_t replacedNewest);

// Calls each(kind, key as stored) for every record that other programs changed since the last
// call, and moves the mark past them; inside the writer's transaction. The mirror stamps these,
// so that they travel like the daemon's own changes (a row another program deleted becomes a
// deletion). True when there was any.
bool takeProgramChanges(sqlite::Database& db, const std::function<void(const char*, const std::string&)>& each);

}  // namespace norv
