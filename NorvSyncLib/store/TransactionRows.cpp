/*
 * Maps transactions to rows of the transactions table and back. Reading goes through
 * TransactionReader, which takes columns by position, so its queries must select
 * kTransactionColumns. Writing starts by looking up the stored row: a hit becomes an UPDATE whose
 * column list depends on what differs, a miss an INSERT, and both share one numbering for
 * parameters 1 to 14. The mirrored forms are built on the same two paths, one encoding a row that
 * was read, the other decoding a body and writing it.
 */
#include "NorvSyncLib/store/TransactionRows.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"

#include <cstring>

namespace norv {

using sqlite::Database;

namespace {

// Binds the fields that an insert and an update both write, from position 1 on.
void bindWritableFields(sqlite::Statement& statement, const Transaction& t) {
    // Positions 1 to 14 are fixed by both SQL texts, so moving one here means renumbering the
    // insert and the update as well.
    statement.bind(1, rows::micros(t.date)).bind(2, t.raw).bind(3, t.desc).bind(4, t.amount).bind(5, t.balance);
    statement.bind(6, t.account).bind(7, t.cat).bind(8, t.sub).bind(9, encodeTextList(t.tags)).bind(10, t.type);
    statement.bind(11, std::int64_t{t.needsReview}).bind(12, rows::micros(t.modifiedAt));
    statement.bind(13, canonicalForm(t.cat)).bind(14, canonicalForm(t.account));
}

}  // namespace

TransactionDTO TransactionReader::read(const sqlite::Statement& row) {
    TransactionDTO record;
    record.uuid = formatUuid(rows::uuidFrom(row.blob(0)));
    record.date = dayText(row.integer(1));
    record.raw = row.text(2);
    record.desc = row.text(3);
    record.amount = row.real(4);
    if (!row.isNull(5)) record.balance = row.real(5);
    record.account = row.text(6);
    record.cat = row.text(7);
    record.sub = row.text(8);
    const std::string tags = row.text(9);
    // An empty list leaves the field as constructed, while text that does not decode becomes an
    // empty list instead of failing the read.
    if (tags != "[]") record.tags = decodeTextList(tags).value_or(std::vector<std::string>{});
    record.type = row.text(10);
    record.needsReview = row.integer(11) != 0;
    record.importedAt = formatTimestamp(rows::instantFrom(row.integer(12)));
    record.modifiedAt = formatTimestamp(rows::instantFrom(row.integer(13)));
    return record;
}

const std::string& TransactionReader::dayText(std::int64_t micros) {
    // The empty check covers the first call: lastDay_ starts at 0, so a first row dated 0 would
    // otherwise match and return empty text.
    if (micros != lastDay_ || lastDayText_.empty()) {
        lastDay_ = micros;
        lastDayText_ = formatDayDate(rows::instantFrom(micros));
    }
    return lastDayText_;
}

namespace {

// The values of a row that indexes and the kept sums are keyed by.
struct IndexedValues {
    std::int64_t pk, date;
    double amount;
    std::string cat, catKey, account, accountKey;
};

std::optional<IndexedValues> indexedValuesOf(Database& db, const Uuid& key) {
    // With duplicate keys the lowest pk wins, as in findTransaction, so the row updated is the one
    // read back.
    auto query = db.prepared("SELECT pk, date, amount, cat, catKey, account, accountKey FROM transactions WHERE uuid = ? "
                             "ORDER BY pk LIMIT 1");
    query->bind(1, rows::uuidBlob(key));
    if (!query->step()) return std::nullopt;
    return IndexedValues{query->integer(0), query->integer(1), query->real(2), query->text(3),
                         query->text(4), query->text(5), query->text(6)};
}

// Bit for bit, so that 0 and -0 differ (both are kept as written).
bool sameNumber(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void updateTransaction(Database& db, const IndexedValues& row, const Transaction& t, bool withImportedAt) {
    std::string sql = "UPDATE transactions SET raw = ?2, \"desc\" = ?3, balance = ?5, sub = ?8, tags = ?9, type = ?10, "
                      "needsReview = ?11, modifiedAt = ?12";
    // Each optional column is added on its own: if only cat changes, just cat and catKey join the
    // fixed list, and date, amount and account stay out of the statement.
    if (row.date != rows::micros(t.date)) sql += ", date = ?1";
    if (!sameNumber(row.amount, t.amount)) sql += ", amount = ?4";
    // A key another program left out of step with its text is written again too.
    if (row.cat != t.cat || row.catKey != canonicalForm(t.cat)) sql += ", cat = ?7, catKey = ?13";
    if (row.account != t.account || row.accountKey != canonicalForm(t.account)) sql += ", account = ?6, accountKey = ?14";
    if (withImportedAt) sql += ", importedAt = ?16";
    auto update = db.prepared(sql + " WHERE pk = ?15");
    // Binding all fourteen works even when ?1 or ?4 is left out: SQLite counts parameters up to
    // the highest number used, and the WHERE clause always uses ?15.
    bindWritableFields(*update, t);
    update->bind(15, row.pk);
    // Position 16 exists only if importedAt was added above, so it is bound under the same
    // condition.
    if (withImportedAt) update->bind(16, rows::micros(t.importedAt));
    update->run();
}

void insertTransaction(Database& db, const Transaction& t) {
    auto insert = db.prepared(
        "INSERT INTO transactions (date, raw, \"desc\", amount, balance, account, cat, sub, tags, type, "
        "needsReview, modifiedAt, catKey, accountKey, uuid, importedAt) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    bindWritableFields(*insert, t);
    // Here ?15 is the uuid, whereas the update uses it for pk.
    insert->bind(15, rows::uuidBlob(t.uuid)).bind(16, rows::micros(t.importedAt));
    insert->run();
}

}  // namespace

void writeTransaction(Database& db, const Transaction& t, bool withImportedAt) {
    if (auto row = indexedValuesOf(db, t.uuid)) {
        updateTransaction(db, *row, t, withImportedAt);
    } else {
        // A new row stores importedAt whatever withImportedAt says.
        insertTransaction(db, t);
    }
}

std::optional<TransactionDTO> findTransaction(Database& db, const Uuid& key) {
    auto query = db.prepared(std::string("SELECT ") + kTransactionColumns + " FROM transactions WHERE uuid = ? ORDER BY pk LIMIT 1");
    query->bind(1, rows::uuidBlob(key));
    if (!query->step()) return std::nullopt;
    return TransactionReader().read(*query);
}

std::string mirroredTransactionBodyOfRow(Database&, const sqlite::Statement& row) {
    std::string body;
    // On failure a fresh empty string is returned, so nothing partly appended to body gets out.
    if (!appendRecord(body, TransactionReader().read(row))) return std::string();
    return body;
}

bool applyMirroredTransaction(Database& db, const Uuid& key, std::string_view body) {
    auto record = decodeTransaction(body);
    auto day = record ? parseDayDate(record->date) : std::nullopt;
    // An undecodable body also leaves day empty, so this one test guards both dereferences below
    // and returns before anything is written.
    if (!day) return false;
    Transaction stored = makeTransaction(key, *day, *record);
    stored.importedAt = record->toImportedAt();
    stored.modifiedAt = record->toModifiedAt();
    writeTransaction(db, stored, true);
    return true;
}

}  // namespace norv
