#pragma once
// How a transaction sits in its row: the columns read, the reader that turns rows into records,
// and the writes of a row (as a client's upsert makes it, and as a change from another device
// makes it, timestamps included). Internal to the store.

#include "NorvSyncLib/protocol/Records.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/store/Models.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace norv {

constexpr const char* kTransactionColumns =
    "uuid, date, raw, \"desc\", amount, balance, account, cat, sub, tags, type, needsReview, importedAt, modifiedAt";

// Turns rows (columns kTransactionColumns) into records. A listing is ordered by date, so the text of the
// last day is kept for the rows that follow on the same day.
class TransactionReader {
public:
    TransactionDTO read(const sqlite::Statement& row);

private:
    const std::string& dayText(std::int64_t micros);

    std::int64_t lastDay_ = 0;
    std::string lastDayText_;
};

// Writes the record into the first row of its key, or into a new row. An existing row takes only
// the indexed values that differ (an index whose key did not change is not written) and keeps its
// importedAt unless `withImportedAt`.
void writeTransaction(sqlite::Database& db, const Transaction& t, bool withImportedAt = false);
// The transaction with that key, or nothing.
std::optional<TransactionDTO> findTransaction(sqlite::Database& db, const Uuid& key);

// As the mirror carries it (see MirroredKind): the body of a row read with kTransactionColumns
// first, and the record written from a body.
std::string mirroredTransactionBodyOfRow(sqlite::Database& db, const sqlite::Statement& row);
bool applyMirroredTransaction(sqlite::Database& db, const Uuid& key, std::string_view body);

}  // namespace norv
