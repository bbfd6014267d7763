// How a session and its steps sit in their rows: read whole, written as a client's upsert makes
// them (new ones stamped now, steps listed and pruned) and as a change from another device makes
// them (timestamps included), and as the mirror carries them.

#include "NorvSyncLib/store/SessionRows.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/Models.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <algorithm>

namespace norv {

using sqlite::Database;
using sqlite::Statement;

namespace {

// The order is a contract: readSession picks columns by position, from pk at 0 to updatedAt at 10.
// A new column belongs at the end, or every index after it has to shift too.
constexpr const char* kSessionColumns =
    "pk, uuid, name, statusRaw, rootStepId, currentStepId, color, icon, notes, createdAt, updatedAt";
// Read by position in readStep, with uuid at 0 and no pk. The order differs from the one
// bindStepFields writes in: title is column 11 here but parameter 6 there.
constexpr const char* kStepColumns =
    "uuid, sessionId, parentStepId, orderIndex, kindRaw, wizardRaw, statusRaw, scopeJSON, groupingJSON, "
    "actionsJSON, groupingScopeHash, title, createdAt, updatedAt";

// SQL NULL comes back as no value, so an absent text stays distinct from an empty one.
std::optional<std::string> optionalText(const Statement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return row.text(column);
}

std::optional<Bytes> optionalBlob(const Statement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return row.blob(column);
}

// The values fill SessionStep by position, so this order must match both its members and
// kStepColumns. Swapping two columns of the same type would still compile and mix up the fields.
SessionStep readStep(const Statement& row) {
    return {rows::uuidFrom(row.blob(0)),
            rows::uuidFrom(row.blob(1)),
            rows::optionalUuidFrom(row, 2),
            row.integer(3),
            row.text(4),
            optionalText(row, 5),
            row.text(6),
            row.blob(7),
            optionalBlob(row, 8),
            row.blob(9),
            optionalText(row, 10),
            row.text(11),
            rows::instantFrom(row.integer(12)),
            rows::instantFrom(row.integer(13))};
}

// The steps of the session row, in the order the relationship keeps them (insertion order).
std::vector<SessionStep> loadSteps(Database& db, std::int64_t sessionPk) {
    // Sorting is by pk alone; orderIndex is carried as plain data and does not decide the order of
    // the list.
    auto query = db.prepared(std::string("SELECT ") + kStepColumns + " FROM session_steps WHERE session = ? ORDER BY pk");
    query->bind(1, sessionPk);
    std::vector<SessionStep> steps;
    while (query->step()) steps.push_back(readStep(*query));
    return steps;
}

// Reads a session row (columns kSessionColumns), with its steps unless `withSteps` is false.
Session readSession(Database& db, const Statement& row, bool withSteps = true) {
    Session session{rows::uuidFrom(row.blob(1)),    row.text(2),
                    row.text(3),                    rows::optionalUuidFrom(row, 4),
                    rows::optionalUuidFrom(row, 5), optionalText(row, 6),
                    optionalText(row, 7),           row.text(8),
                    rows::instantFrom(row.integer(9)), rows::instantFrom(row.integer(10)),
                    std::nullopt};
    // Without its steps a session looks the same as one that has none: steps stays without a value
    // in both cases.
    if (!withSteps) return session;
    // Column 0, the pk, is not part of Session; it is selected because steps are linked to their
    // session by row number.
    auto steps = loadSteps(db, row.integer(0));
    if (!steps.empty()) session.steps = std::move(steps);
    return session;
}

// When parsing yields no uuid, NULL is bound, so an update clears whatever link the row held
// before.
Statement& bindOptionalUuid(Statement& statement, int index, const std::optional<std::string>& text) {
    auto uuid = parseOptionalUuid(text);
    return uuid ? statement.bind(index, rows::uuidBlob(*uuid)) : statement.bindNull(index);
}

Statement& bindOptionalBlob(Statement& statement, int index, const std::optional<std::string>& bytes) {
    return bytes ? statement.bindBlob(index, bytes->data(), bytes->size()) : statement.bindNull(index);
}

// Binds a session's own fields (name to notes) at positions 1 to 7.
void bindSessionFields(Statement& statement, const SessionDTO& record) {
    // Every statement handed in here must give these seven fields the numbers ?1 to ?7; what
    // differs between inserting and updating starts at ?8.
    statement.bind(1, record.name).bind(2, record.status);
    bindOptionalUuid(statement, 3, record.rootStepId);
    bindOptionalUuid(statement, 4, record.currentStepId);
    statement.bind(5, record.color).bind(6, record.icon).bind(7, record.notes);
}

// Binds a step's fields (sessionId to statusRaw) at positions 1 to 11.
void bindStepFields(Statement& statement, const SessionStepDTO& record, const Uuid& sessionUuid) {
    // The session comes from the caller and not from record.sessionId, so the uuid stored here
    // always agrees with the session row the caller links the step to.
    statement.bind(1, rows::uuidBlob(sessionUuid));
    bindOptionalUuid(statement, 2, record.parentStepId);
    statement.bind(3, record.orderIndex).bind(4, record.kind).bind(5, record.wizard).bind(6, record.title);
    // The JSON texts are bound as blobs because readStep fetches them with blob(). The record's
    // clustersJSON is what the groupingJSON column holds.
    statement.bindBlob(7, record.scopeJSON.data(), record.scopeJSON.size());
    bindOptionalBlob(statement, 8, record.clustersJSON);
    statement.bindBlob(9, record.actionsJSON.data(), record.actionsJSON.size());
    statement.bind(10, record.groupingScopeHash).bind(11, record.status);
}




// A timestamp that does not parse gives the fallback instead of failing the whole write.
TimePoint instantOr(const std::string& text, TimePoint fallback) { return parseTimestamp(text).value_or(fallback); }

// Writes the session's own fields exactly as the document has them, timestamps included.
std::int64_t writeMirroredSession(Database& db, const Uuid& uuid, const SessionDTO& record) {
    // The clock is read once, so a record with two unreadable timestamps gets the same instant for
    // both.
    const TimePoint now = currentTime();
    std::optional<std::int64_t> existing = rows::findRow(db, "sessions", uuid);
    if (!existing) {
        // A new session is first inserted with its uuid alone, then filled by the same UPDATE that
        // serves existing rows. This needs the other columns to have a default or accept NULL, and
        // a surrounding transaction so that no reader meets the half-filled row.
        db.prepared("INSERT INTO sessions (uuid) VALUES (?)")->bind(1, rows::uuidBlob(uuid)).run();
        // Must directly follow the INSERT on this connection, since another insert would change
        // the number.
        existing = sqlite3_last_insert_rowid(db.handle());
    }
    auto write = db.prepared(
        "UPDATE sessions SET name = ?1, statusRaw = ?2, rootStepId = ?3, currentStepId = ?4, color = ?5, "
        "icon = ?6, notes = ?7, createdAt = ?8, updatedAt = ?9 WHERE pk = ?10");
    bindSessionFields(*write, record);
    write->bind(8, rows::micros(instantOr(record.createdAt, now))).bind(9, rows::micros(instantOr(record.updatedAt, now)));
    write->bind(10, *existing).run();
    return *existing;
}

// Writes a step of a mirrored session as the document has it, timestamps included; an existing
// step moves to the session the document names.
void writeMirroredStep(Database& db, const SessionStepDTO& record, std::int64_t sessionPk, const Uuid& sessionUuid) {
    auto uuid = parseUuid(record.id);
    // Skips the step without an error. Only applyMirroredSession can get here with such an id, as
    // applyMirroredStep has already compared the id with its key.
    if (!uuid) return;
    const TimePoint now = currentTime();
    std::optional<std::int64_t> existing = rows::findRow(db, "session_steps", *uuid);
    // Both texts give ?1 to ?14 the same meaning; only ?15 differs, being the row's pk for the
    // UPDATE and the step's uuid for the INSERT.
    auto write = db.prepared(existing
        ? "UPDATE session_steps SET sessionId = ?1, parentStepId = ?2, orderIndex = ?3, kindRaw = ?4, wizardRaw = ?5, "
          "title = ?6, scopeJSON = ?7, groupingJSON = ?8, actionsJSON = ?9, groupingScopeHash = ?10, statusRaw = ?11, "
          "createdAt = ?12, updatedAt = ?13, session = ?14 WHERE pk = ?15"
        : "INSERT INTO session_steps (sessionId, parentStepId, orderIndex, kindRaw, wizardRaw, title, scopeJSON, "
          "groupingJSON, actionsJSON, groupingScopeHash, statusRaw, createdAt, updatedAt, session, uuid) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    bindStepFields(*write, record, sessionUuid);
    write->bind(12, rows::micros(instantOr(record.createdAt, now))).bind(13, rows::micros(instantOr(record.updatedAt, now)));
    write->bind(14, sessionPk);
    if (existing) {
        write->bind(15, *existing);
    } else {
        write->bind(15, rows::uuidBlob(*uuid));
    }
    write->run();
}

}  // namespace

std::vector<SessionDTO> allSessions(Database& db) {
    std::vector<Session> sessions;
    {
        // The pk settles the order of sessions updated at the same instant. Each row read also
        // runs loadSteps, so 100 sessions take 101 queries.
        auto query = db.prepared(std::string("SELECT ") + kSessionColumns + " FROM sessions ORDER BY updatedAt DESC, pk DESC");
        while (query->step()) sessions.push_back(readSession(db, *query));
    }
    std::vector<SessionDTO> records;
    records.reserve(sessions.size());
    for (const auto& session : sessions) records.push_back(session.toDTO());
    return records;
}

std::optional<SessionDTO> findSession(Database& db, const Uuid& key) {
    // Should several rows share the uuid, the one with the lowest pk is returned.
    auto query = db.prepared(std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE uuid = ? ORDER BY pk LIMIT 1");
    query->bind(1, rows::uuidBlob(key));
    if (!query->step()) return std::nullopt;
    return readSession(db, *query).toDTO();
}

std::int64_t writeSession(Database& db, const Uuid& uuid, const SessionDTO& record) {
    // The record's own createdAt and updatedAt are not read here, unlike in writeMirroredSession:
    // a client's write is stamped with this device's clock.
    const auto now = rows::micros(currentTime());
    auto existing = rows::findRow(db, "sessions", uuid);
    // ?9 is the pk in the UPDATE and the uuid in the INSERT. The INSERT uses ?8 twice, so a new
    // session starts with createdAt equal to updatedAt, while the UPDATE leaves createdAt alone.
    auto write = db.prepared(existing
        ? "UPDATE sessions SET name = ?1, statusRaw = ?2, rootStepId = ?3, currentStepId = ?4, color = ?5, "
          "icon = ?6, notes = ?7, updatedAt = ?8 WHERE pk = ?9"
        : "INSERT INTO sessions (name, statusRaw, rootStepId, currentStepId, color, icon, notes, updatedAt, "
          "uuid, createdAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?8)");
    bindSessionFields(*write, record);
    write->bind(8, now);
    if (existing) {
        write->bind(9, *existing);
    } else {
        write->bind(9, rows::uuidBlob(uuid));
    }
    write->run();
    // After an UPDATE the last insert number would belong to some earlier INSERT, so the pk that
    // was found is returned instead. The record's steps are not written here; upsertStep and
    // removeUnlistedSteps take this pk.
    return existing ? *existing : sqlite3_last_insert_rowid(db.handle());
}

// A step listed by another session's record moves to that session: its session link follows the
// sessionId it is written with, as every device that applies the change files it.
void upsertStep(Database& db, const SessionStepDTO& record, std::int64_t sessionPk, const Uuid& sessionUuid) {
    auto uuid = parseUuid(record.id);
    if (!uuid) return;
    auto existing = rows::findRow(db, "session_steps", *uuid);
    // Here the numbers after ?12 change meaning: the UPDATE has the pk at ?13 and the session's
    // row at ?14, the INSERT the session's row at ?13 and the uuid at ?14. The binds below must
    // follow the same split. The INSERT reuses ?12 for createdAt.
    auto write = db.prepared(existing
        ? "UPDATE session_steps SET sessionId = ?1, parentStepId = ?2, orderIndex = ?3, kindRaw = ?4, "
          "wizardRaw = ?5, title = ?6, scopeJSON = ?7, groupingJSON = ?8, actionsJSON = ?9, "
          "groupingScopeHash = ?10, statusRaw = ?11, updatedAt = ?12, session = ?14 WHERE pk = ?13"
        : "INSERT INTO session_steps (sessionId, parentStepId, orderIndex, kindRaw, wizardRaw, title, scopeJSON, "
          "groupingJSON, actionsJSON, groupingScopeHash, statusRaw, updatedAt, session, uuid, createdAt) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?12)");
    bindStepFields(*write, record, sessionUuid);
    write->bind(12, rows::micros(currentTime()));
    if (existing) {
        write->bind(13, *existing).bind(14, sessionPk);
    } else {
        write->bind(13, sessionPk).bind(14, rows::uuidBlob(*uuid));
    }
    write->run();
}

void removeUnlistedSteps(Database& db, std::int64_t sessionPk, const std::vector<SessionStepDTO>& listed) {
    // Ids are compared as the blobs the rows store, so differences in how a uuid is spelled do not
    // matter once it parses. An id that does not parse keeps nothing, and an empty list deletes
    // all steps of the session. With rows A, B and C and a list of A, C and a malformed id, only B
    // goes.
    std::vector<std::string> kept;
    for (const auto& step : listed) {
        if (auto uuid = parseUuid(step.id)) kept.push_back(rows::uuidBlob(*uuid));
    }
    // Rows to delete are collected first and deleted once the query has ended, because SQLite does
    // not define what a running SELECT sees of rows deleted under it.
    std::vector<std::int64_t> unlisted;
    {
        auto query = db.prepared("SELECT pk, uuid FROM session_steps WHERE session = ?");
        query->bind(1, sessionPk);
        while (query->step()) {
            if (std::find(kept.begin(), kept.end(), query->blob(1)) == kept.end()) unlisted.push_back(query->integer(0));
        }
    }
    for (auto pk : unlisted) db.prepared("DELETE FROM session_steps WHERE pk = ?")->bind(1, pk).run();
}

std::vector<Uuid> stepKeysOf(Database& db, std::int64_t sessionPk) {
    // No order is asked for, so callers cannot rely on one.
    auto query = db.prepared("SELECT uuid FROM session_steps WHERE session = ?");
    query->bind(1, sessionPk);
    std::vector<Uuid> keys;
    while (query->step()) keys.push_back(rows::uuidFrom(query->blob(0)));
    return keys;
}

// The same lists serve the local reads and the mirror's, so a row passed to the body functions
// below must start with exactly these columns; others may only follow them.
const char* const kMirroredSessionColumns = kSessionColumns;
const char* const kMirroredStepColumns = kStepColumns;

std::string mirroredStepBodyOfRow(Database&, const Statement& row) {
    std::string body;
    // A record that cannot be encoded gives an empty body, dropping whatever was already appended.
    if (!appendRecord(body, readStep(row).toDTO())) return std::string();
    return body;
}

bool applyMirroredStep(Database& db, const Uuid& key, std::string_view body) {
    auto record = decodeStep(body);
    // Each lookup runs only if the one before it succeeded, so sessionPk is set only when the body
    // decoded, its sessionId parsed and that session has a row.
    auto sessionKey = record ? parseUuid(record->sessionId) : std::nullopt;
    auto sessionPk = sessionKey ? rows::findRow(db, "sessions", *sessionKey) : std::nullopt;
    // Testing sessionPk first also guarantees that record can be dereferenced after it. An id that
    // does not parse counts as different from the key. In all these cases nothing is written.
    if (!sessionPk || parseUuid(record->id) != key) return false;
    writeMirroredStep(db, *record, *sessionPk, *sessionKey);
    return true;
}

ParentState stepSession(Database& db, std::string_view body) {
    auto record = decodeStep(body);
    auto sessionKey = record ? parseUuid(record->sessionId) : std::nullopt;
    if (!sessionKey) return ParentState::here;  // not a step: applying it fails as it should
    // The row is looked for before the stamp, since a stamp means a deletion only when the row is
    // missing. With neither row nor stamp, the session is still expected and the answer is coming.
    if (rows::findRow(db, "sessions", *sessionKey)) return ParentState::here;
    // A stamp without a row is a deletion.
    return storedStampRow(db, kSessionKind, rows::uuidBlob(*sessionKey)) ? ParentState::gone : ParentState::coming;
}

// The session's own fields; its steps travel as records of their own ("steps" is always empty).
std::string mirroredSessionBodyOfRow(Database& db, const Statement& row) {
    std::string body;
    // Passing false skips the query for steps, which leaves the DTO without any.
    if (!appendRecord(body, readSession(db, row, false).toDTO())) return std::string();
    return body;
}

// The steps a body lists come from a version that sent a session with its steps: they are
// written, and the session's other steps (records of their own) stay.
bool applyMirroredSession(Database& db, const Uuid& key, std::string_view body) {
    auto record = decodeSession(body);
    if (!record) return false;
    // The session goes first because its steps need the pk of its row. They are filed under this
    // session whatever sessionId they carry, and one with a malformed id is skipped while the
    // result stays true.
    const std::int64_t sessionPk = writeMirroredSession(db, key, *record);
    for (const auto& step : record->steps) writeMirroredStep(db, step, sessionPk, key);
    return true;
}

}  // namespace norv
