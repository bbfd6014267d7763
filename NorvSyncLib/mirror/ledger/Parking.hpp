#pragma once
// Changes that cannot go on yet wait in the store file's table mirror_parked, one per record and
// direction, each with a note: "in", changes from a clock far ahead, applied once this clock has
// caught up; "kind", changes of a kind a newer version made, applied once a version that knows
// it mirrors the store; "parent", steps that came before their session; "out", records that
// cannot be encoded or that the server refused, shipped again when they change. A later stamp
// replaces an earlier one. Runs inside the caller's transaction, on whatever connection it holds.

#include "NorvSyncLib/mirror/ledger/MirrorChange.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norv::parking {

constexpr const char* kIncoming = "in";
constexpr const char* kOutgoing = "out";
constexpr const char* kUnknownKind = "kind";
constexpr const char* kAwaitingParent = "parent";

void park(sqlite::Database& db, const char* direction, const ParkedChange& parked);
void unpark(sqlite::Database& db, const char* direction, const std::string& kind, const std::string& key);
// The changes parked in `direction`.
std::vector<MirrorChange> parkedIn(sqlite::Database& db, const char* direction);
bool anyParked(sqlite::Database& db, const char* direction);
// The wall time of the earliest stamp parked "in", if any.
std::optional<std::int64_t> earliestIncomingWall(sqlite::Database& db);

// What waits, as at most `most` lines for the user, told against this clock's wall time now.
std::vector<std::string> notes(sqlite::Database& db, std::int64_t wallNowMillis, std::int64_t most);

}  // namespace norv::parking
