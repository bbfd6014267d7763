#pragma once
// The store file's schema: three tables for the three models, their indexes, the declared
// defaults, the cascade from a session to its steps, and the schema version in the file
// (PRAGMA user_version; 1.0.0 is 10000).

#include "NorvSyncLib/store/Sqlite.hpp"

namespace norv {

constexpr std::int64_t kSchemaVersion = 10000;  // 1.0.0

// Sets the connection up (WAL journal, full sync, foreign keys) and creates the schema in a new
// file. Throws std::runtime_error when the file is not a store of a version this code reads.
void prepareSchema(sqlite::Database& db);

}  // namespace norv
