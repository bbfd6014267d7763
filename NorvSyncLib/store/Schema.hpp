#pragma once
// The store file's schema: three tables for the three models, their indexes, the declared
// defaults, the cascade from a session to its steps, the statistics that triggers keep, and the
// schema version in the file (PRAGMA user_version; 1.1.0 is 10100). A 1.0.0 file gains the
// statistics when opened.

#include "NorvSyncLib/store/Sqlite.hpp"

namespace norv {

constexpr std::int64_t kSchemaVersion = 10100;  // 1.1.0

// The condition, on table transactions, of the amounts that are not whole cents: the rows of the
// partial index transactions_uneven_amounts, which the kept sums leave out.
extern const char* const kUnevenAmounts;

// Sets the connection up (WAL journal, full sync, foreign keys) and creates the schema in a new
// file. Throws std::runtime_error when the file is not a store of a version this code reads.
void prepareSchema(sqlite::Database& db);

}  // namespace norv
