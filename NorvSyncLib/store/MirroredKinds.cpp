/*
 * Ties each kind of record to its table, columns and conversion functions in one constant array,
 * which the functions below use to build their SQL and pick their parsers. Reading a record
 * selects the kind's columns and hands the row to its bodyOfRow. Members of a body that this
 * version has no field for are stored apart in mirror_extras when a body is applied, and merged
 * back by withKeptMembers when one is put together.
 */
#include "NorvSyncLib/store/MirroredKinds.hpp"

#include "NorvSyncLib/protocol/RecordFields.hpp"
#include "NorvSyncLib/protocol/UnknownMembers.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/SessionRows.hpp"
#include "NorvSyncLib/store/TransactionRows.hpp"

#include <array>

namespace norv {
namespace {

// Members this version does not know are a newer version's data.
template <class Record>
bool isDataMember(std::string_view member) {
    // Stays true when no field has this key; a known field answers by its role, and only value and
    // day count as data.
    bool data = true;
    forEachField<Record>([&](const auto& field) {
        if (field.key == member) data = field.role == FieldRole::value || field.role == FieldRole::day;
    });
    return data;
}

// A store queued whole stamps and queues its records kind by kind in this order, sessions before
// their steps.
const std::array<MirroredKind, 3> kKinds{{
    {kTransactionKind, "transactions", kTransactionColumns, mirroredTransactionBodyOfRow, applyMirroredTransaction,
     unknownTransactionMembers, isDataMember<TransactionDTO>, nullptr},
    {kSessionKind, "sessions", kMirroredSessionColumns, mirroredSessionBodyOfRow, applyMirroredSession,
     unknownSessionMembers, isDataMember<SessionDTO>, nullptr},
    {kStepKind, "session_steps", kMirroredStepColumns, mirroredStepBodyOfRow, applyMirroredStep, unknownStepMembers,
     isDataMember<SessionStepDTO>, stepSession},
}};

}  // namespace

std::optional<std::string> MirroredKind::body(sqlite::Database& db, const Uuid& key) const {
    // Should several rows share the uuid, the one with the lowest pk speaks for the record.
    auto query = db.prepared(std::string("SELECT ") + columns + " FROM " + table + " WHERE uuid = ? ORDER BY pk LIMIT 1");
    query->bind(1, rows::uuidBlob(key));
    if (!query->step()) return std::nullopt;
    return bodyOfRow(db, *query);
}

std::span<const MirroredKind> mirroredKinds() { return kKinds; }

const MirroredKind* mirroredKind(std::string_view name) {
    // Compares the text, not the pointers, so a name read from a message or a row matches too.
    for (const auto& kind : kKinds) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

void deleteMirrored(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob) {
    // Takes the key as stored, and removes every row that has it, not just the first one that
    // body() reads.
    db.prepared(std::string("DELETE FROM ") + kind.table + " WHERE uuid = ?")->bind(1, keyBlob).run();
}

void keepUnknownMembers(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob, std::string_view body) {
    // An empty body is not parsed: it counts as having no unknown members, so what was kept for
    // the record is dropped.
    const std::string members = body.empty() ? std::string() : kind.unknownMembers(body);
    if (members.empty()) {
        db.prepared("DELETE FROM mirror_extras WHERE kind = ? AND key = ?")->bind(1, std::string_view(kind.name)).bind(2, keyBlob).run();
        return;
    }
    db.prepared("INSERT OR REPLACE INTO mirror_extras (kind, key, members) VALUES (?, ?, ?)")
        ->bind(1, std::string_view(kind.name))
        .bind(2, keyBlob)
        .bind(3, members)
        .run();
}

bool anyKeptMembers(sqlite::Database& db) { return db.queryInteger("SELECT EXISTS (SELECT 1 FROM mirror_extras)") != 0; }

std::string withKeptMembers(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob, std::string body) {
    auto query = db.prepared("SELECT members FROM mirror_extras WHERE kind = ? AND key = ?");
    query->bind(1, std::string_view(kind.name)).bind(2, keyBlob);
    if (!query->step()) return body;
    // The kept text has no braces, so it is wrapped into an object and filtered again: from
    // "a":1,"b":2, a version that has since gained a field for a passes on only b.
    return withMembers(std::move(body), kind.unknownMembers("{" + query->text(0) + "}"));
}

}  // namespace norv
