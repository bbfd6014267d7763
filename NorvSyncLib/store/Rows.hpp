#pragma once
// How the store's models sit in rows: keys as 16-byte blobs, instants as microseconds, and the
// look-up of a row by key. Used by the store's operation files only.

#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <optional>
#include <string>

namespace norv::rows {

std::string uuidBlob(const Uuid& uuid);
Uuid uuidFrom(const std::string& blob);
std::optional<Uuid> optionalUuidFrom(const sqlite::Statement& row, int column);
// The row id of the first row of `table` (a fixed name of ours) with that key, if any.
std::optional<std::int64_t> findRow(sqlite::Database& db, const char* table, const Uuid& uuid);
std::int64_t micros(TimePoint instant);
TimePoint instantFrom(std::int64_t micros);

}  // namespace norv::rows
