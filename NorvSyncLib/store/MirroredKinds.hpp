#pragma once
// The kinds of record that travel between devices, each described once: its name on the server,
// its table here, and how its body is read and written (by the rows' own files: TransactionRows,
// SessionRows). Every place that handles a change of "some record" walks this table instead of
// naming the kinds. Internal to the store and the mirror's ledger.

#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/store/RecordKinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norv {

struct MirroredKind {
    const char* name;   // "transaction", "session", "step"
    const char* table;  // "transactions", "sessions", "session_steps": one row per record, keyed by uuid
    // A row's body, as the JSON the protocol uses, read from a row that starts with `columns` (so
    // that every record can be read in one pass); an empty text when the row cannot be encoded (a
    // non-finite amount written by another program), which must never travel as a deletion.
    const char* columns;
    std::string (*bodyOfRow)(sqlite::Database& db, const sqlite::Statement& row);
    // Makes the stored record equal to the body, timestamps included. False when the body does
    // not read.
    bool (*apply)(sqlite::Database& db, const Uuid& key, std::string_view body);
    // The members of a body that this version has no field for (see UnknownMembers.hpp).
    std::string (*unknownMembers)(std::string_view body);
    // Whether a member is data a person edits (not the key, not a time the store sets): only those
    // are reported when a concurrent change overwrites them.
    bool (*isData)(std::string_view member);
    // For a kind whose records belong to another (a step to its session): whether the one the
    // body names is here, not here yet, or deleted (it has a stamp and no row). Null otherwise.
    ParentState (*parent)(sqlite::Database& db, std::string_view body);

    // The record as stored now (its first row): nothing when there is no such record, else its
    // body as bodyOfRow reads it.
    std::optional<std::string> body(sqlite::Database& db, const Uuid& key) const;
};

// Keeps the members of `body` that this version does not know for the record (none: forgets
// what was kept), inside the write that applies the body.
void keepUnknownMembers(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob, std::string_view body);
// Whether any record has members kept; the record's body with its kept members written back
// (those this version has since learnt are left out: the body has them).
bool anyKeptMembers(sqlite::Database& db);
std::string withKeptMembers(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob, std::string body);

std::span<const MirroredKind> mirroredKinds();
// Null for a kind this program does not know (from a newer one, or damaged).
const MirroredKind* mirroredKind(std::string_view name);

// Deletes the record (a session's steps go with it, by the cascade).
void deleteMirrored(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob);

}  // namespace norv
