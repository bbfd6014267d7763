#pragma once
// Named values the mirror keeps in the store file (table mirror_state): this copy's device id,
// what identifies this copy of the file, the clock's latest stamp and the server's time, the
// server last met and the last change number applied from it. Used on whatever connection the
// caller holds; writes belong inside the caller's transaction. Internal to the store.

#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"

#include <optional>
#include <string>

namespace norv {

std::optional<std::string> mirrorStateValue(sqlite::Database& db, const char* name);
void setMirrorStateValue(sqlite::Database& db, const char* name, const std::string& value);

// The device id of the store file.
std::string deviceIdOf(sqlite::Database& db);
// The latest stamp this file's clock gave or saw, so that a restarted clock goes on from it.
std::optional<Stamp> savedClockOf(sqlite::Database& db);
void saveClock(sqlite::Database& db, const Stamp& latest);
// The server's time less this machine's wall clock as last measured, with the clock's latest
// stamp and the last outbox entry then: the clock keeps to it while the server is away, across
// restarts, and the changes queued since were stamped with it.
struct ServerTime {
    std::int64_t offset = 0;
    std::string latest;
    std::int64_t lastEntry = 0;
};
std::optional<ServerTime> savedServerTimeOf(sqlite::Database& db);
void saveServerTime(sqlite::Database& db, const ServerTime& time);

// The store was opened without a mirror: forget the server and the outbox, so that a mirror set
// up later starts from the whole store.
void forgetMirror(sqlite::Database& db);

// A store file copied to another place or machine, or put back from a backup, must not go on
// under its original's device id: both would push as one device and each would pass over the
// other's changes as its own. What identifies this copy (the machine's id, the file's device and
// inode) is kept beside the device id; when it no longer matches, the file takes a new device id.
// It keeps what it knew of the server (which server, how far it had pulled): it pulls on from
// there, so that the records deleted meanwhile whose tombstones the server has let go of are
// deleted here (the copy pulled less than the server's purge floor), not sent back; its own
// changes waiting in its outbox still go. True when that happened. Runs at open, in a transaction
// of its own, on the writer's connection.
bool takeNewDeviceIdIfCopied(sqlite::Database& db, const std::string& path);

}  // namespace norv
