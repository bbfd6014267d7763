#pragma once
// The mirror's tables on the PostgreSQL server, inside a schema of their own (its name is a
// setting, so one database can hold them beside other things). One schema holds one person's
// data, shared by all of that person's devices:
//   meta(name, value)              "version" = the schema version below; "id" = a random id
//                                  made with the schema
//   changes(kind, key, stamp, device, deleted, body, seq, members, life, digest)
//       each record ("transaction", "session" or "step" and its key) as the merge of every change pushed:
//       the stamp of its latest change, the device whose push it equals ('' when it merges
//       in what the pusher did not hold), whether it is deleted (a tombstone, body empty), its body as
//       JSON, the stamps of the body's members (jsonb, the form of MemberMerge.hpp; NULL: all at
//       the record's stamp), the number the server gave it when it last changed (from the
//       sequence change_numbers), so that a device asks for everything after the last number it
//       has seen, its life (RecordMerge.hpp) and its digest (RecordDigest.hpp, kept by a trigger).
//       Constraints refuse an unknown kind and a stamp that is not a stamp.
//   devices(device, pulled, seen)
//       how far each device has pulled, and when it last did (note_pulled)
//   purge_tombstones(kept interval, every interval)
//       removes the tombstones below every recently seen device's mark; meta "purged" is the
//       floor below which tombstones may be gone
//   push_changes(batch json, pusher text)
//       a push in one statement, so that a device holds the push lock for one round trip only.
//       Merges each change into what the server holds by the devices' own rule (merge_record).

#include <libpq-fe.h>

#include <string>

namespace norv {

constexpr int kServerSchemaVersion = 5;

// The longest schema name whose notification channel PostgreSQL accepts.
constexpr size_t kLongestSchemaName = 63 - 17;  // 63 bytes, less "norvsync changes "

// Creates what is missing (and brings an older schema up to date), in one transaction under a
// lock of the schema's own, so that devices starting together do not race. Throws
// std::runtime_error (with the server's message) when a statement fails or the server holds a
// newer schema version than this program knows.
void prepareServerSchema(PGconn* server, const std::string& schemaName);

// The random id made with the schema: a device that finds another id than the one it knew is
// talking to a server that has not seen its changes.
std::string serverIdentity(PGconn* server, const std::string& schemaName);

// The schema's name as a quoted SQL identifier.
std::string quotedSchema(PGconn* server, const std::string& schemaName);

}  // namespace norv
