#pragma once
// The store file's schema: three tables for the three models, their indexes, the declared
// defaults, the cascade from a session to its steps, the statistics that triggers keep, a count of
// every row change (so that a change of the data is told apart from other file activity), the
// mirror's bookkeeping, the change log, the search's index of candidates, and the schema version in the file (PRAGMA user_version;
// 1.5.0 is 10500).
// An older file gains what it lacks when opened.

#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <cstdint>
#include <string>

namespace norv {

constexpr std::int64_t kSchemaVersion = 11300;  // 1.13.0

// The log's length, in pages, past which the writer checkpoints it after a commit.
constexpr int kLogCheckpointPages = 10000;

// Reads how many row changes the file has seen (by any writer, counted by triggers).
constexpr const char* kReadChangeCount = "SELECT changes FROM transaction_totals WHERE id = 1";

// The condition, on table transactions, of the amounts that are not whole cents: the rows of the
// partial index transactions_uneven_amounts, which the kept sums leave out.
extern const char* const kUnevenAmounts;

// "1.7.0" for 10700.
std::string schemaVersionText(std::int64_t version);

// Sets the connection up (WAL journal, full sync, foreign keys) and creates the schema in a new
// file. Throws std::runtime_error when the file is not a store of a version this code reads.
void prepareSchema(sqlite::Database& db);

}  // namespace norv
