#pragma once
// What the store records of each change of a record, for the mirror: the stamp of the record's
// latest change and its life (in the record's own row; in table mirror_stamps for a record without
// a row, so that an older change cannot bring a deleted one back) and, while the store is
// mirrored, the record's place in the outbox (one entry per record, moved to the end by each
// change). Runs inside the caller's transaction or savepoint, on the writer's connection. Internal
// to the store.
//
// A record's life counts its creations and deletions (the mirror's merge, RecordMerge.hpp, lets
// the longer life win): 1 once created, 2 once deleted, 3 once created again; odd is alive, and 0
// is a record last changed before lives were counted. A row not stamped since it was written has
// no life yet: stamping it counts its creation.
//
// The outbox is append-only in id order; a record's stamp names its one live entry, which a new
// change of the record replaces.

#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norv {

// The life of a record created where its life was `before` (`afterDeletion`: there was a
// tombstone, whose deletion may not be counted yet), and of a record deleted in life `before`.
std::int64_t lifeCreatedAfter(std::int64_t before, bool afterDeletion);
std::int64_t lifeDeletedAfter(std::int64_t before);

// `keyBlob` is the record's key as stored (rows::uuidBlob).
// The record's stamp and its members' stamps (MemberMerge.hpp; empty: all at the record's), its
// life, `setAside`: a tombstone kept aside (below), and `queued`: it waits in the outbox.
struct StampRow {
    std::string stamp, members;
    bool setAside = false;
    std::int64_t life = 0;
    bool queued = false;
};
std::optional<StampRow> storedStampRow(sqlite::Database& db, const char* kind, const std::string& keyBlob);
// Without `life`, the life the record has (a row not stamped since it was written: created).
void storeStamp(sqlite::Database& db, const char* kind, const std::string& keyBlob, const std::string& stamp,
                const std::string& members = {}, std::optional<std::int64_t> life = std::nullopt);
// Queues a record that has a stamp row (at the end of the outbox, in place of its earlier entry).
// A tombstone kept aside is no longer aside once queued.
void queueInOutbox(sqlite::Database& db, const char* kind, const std::string& keyBlob);

// A tombstone that the server let go of is kept aside rather than forgotten: not compared with
// the server any more, it still refuses an older change of its record, and it goes back to a
// server whose history went back. It is kept this many days after it was set aside: longer than
// the 366 daily backups a store keeps, so that no backup a device holds and no dump of a server
// of that age outlives it.
constexpr std::int64_t kTombstonesKeptAsideDays = 400;
// Sets the tombstone of a record without a row aside, on `day` (days since 1970).
void setTombstoneAside(sqlite::Database& db, const char* kind, const std::string& keyBlob, std::int64_t day);
// Forgets the tombstones set aside more than kTombstonesKeptAsideDays before `today`.
void forgetTombstonesAside(sqlite::Database& db, std::int64_t today);

// Stamps the change of one record made here and, when `outbox` is true, queues the record.
// `changed`: the members the change made differ (only those take the new stamp); null when the
// record is new or its earlier form is not known (it is stamped whole).
void recordLocalChange(sqlite::Database& db, HybridClock& clock, bool outbox, const char* kind, const std::string& keyBlob,
                       const std::vector<std::string>* changed = nullptr);

}  // namespace norv
