#pragma once
// How a session and its steps sit in their rows (tables sessions and session_steps, a step's row
// naming its session's): read whole, written as a client's upsert makes them, and as the mirror
// carries them, each step a record of its own. Inside the caller's transaction, on whatever
// connection it holds. Internal to the store.

#include "NorvSyncLib/protocol/Records.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/store/RecordKinds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

// Every session with its steps, the most recently updated first.
std::vector<SessionDTO> allSessions(sqlite::Database& db);
// The session with that key and its steps, or nothing.
std::optional<SessionDTO> findSession(sqlite::Database& db, const Uuid& key);

// Writes the session's own fields; returns its row. New sessions get both timestamps now;
// existing ones keep createdAt and their steps.
std::int64_t writeSession(sqlite::Database& db, const Uuid& uuid, const SessionDTO& record);
// Creates or updates one step. A step is found by its id across all sessions; an existing one is
// rewritten to name this session but stays in the session it belongs to. Malformed ids are skipped.
void upsertStep(sqlite::Database& db, const SessionStepDTO& record, std::int64_t sessionPk, const Uuid& sessionUuid);
// Deletes the session's steps that the record no longer lists.
void removeUnlistedSteps(sqlite::Database& db, std::int64_t sessionPk, const std::vector<SessionStepDTO>& listed);
// The keys of the steps of the session's row.
std::vector<Uuid> stepKeysOf(sqlite::Database& db, std::int64_t sessionPk);

// As the mirror carries them (see MirroredKind): a session's own fields (its steps travel as
// records of their own), a step, each written from a body; and where a step's session stands.
bool applyMirroredSession(sqlite::Database& db, const Uuid& key, std::string_view body);
// The columns a body is read from, first in a row, and the body of such a row.
extern const char* const kMirroredSessionColumns;
extern const char* const kMirroredStepColumns;
std::string mirroredSessionBodyOfRow(sqlite::Database& db, const sqlite::Statement& row);
std::string mirroredStepBodyOfRow(sqlite::Database& db, const sqlite::Statement& row);
bool applyMirroredStep(sqlite::Database& db, const Uuid& key, std::string_view body);
ParentState stepSession(sqlite::Database& db, std::string_view body);

}  // namespace norv
