#pragma once
// Copies of the store file a person can keep and put back. A backup is the store as it was at
// one moment, taken through SQLite's backup API inside one read transaction while writers go on,
// and written as one self-contained file (no write-ahead log beside it), owner-only, that appears
// under its name only once it is whole and on disk. A restore checks that a file is a store this
// version opens, intact, and puts it in place of the store, keeping the store it replaced.

#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <cstdint>
#include <string>

namespace norv {

// What a backup or a restored file holds.
struct StoreCopySummary {
    std::string path;
    std::int64_t transactions = 0;
    std::int64_t sessions = 0;
    std::int64_t bytes = 0;
};

// Writes the store read through `source` (a connection to it; read-only will do) to
// `destination`, an absolute path whose directory exists and where nothing is yet. Throws
// std::runtime_error with a readable reason; a failed backup leaves no file behind.
StoreCopySummary backupStore(sqlite::Database& source, const std::string& destination);

// Checks that `file` is a whole store of a schema this version opens (a file with a write-ahead
// log beside it is refused: the log may hold what the file lacks). Throws std::runtime_error
// naming the fault; otherwise what it holds.
StoreCopySummary checkStoreCopy(const std::string& file);

// Puts the store copy `file` in place of the store at `storePath`, which no process may have
// open (the caller holds the data directory's lock). The replaced store, when there was one, is
// kept at replacedPath(storePath), and the restored store's change log numbers on past the
// replaced one's, so that clients' cursors of the replaced store read as too old. Throws
// std::runtime_error naming the fault; the store is then left as it was.
StoreCopySummary restoreStore(const std::string& file, const std::string& storePath);

// Where restoreStore keeps the store it replaced.
std::string replacedPath(const std::string& storePath);

}  // namespace norv
