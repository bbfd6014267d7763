#include "NorvSyncLib/store/Schema.hpp"

namespace norv {
namespace {

// Microseconds since 1970 at the moment a row is created without a value.
#define NOW_MICROS "(CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER))"

// catKey and accountKey hold the canonical (NFC) forms of cat and account, so that equality
// filters by canonical equivalence run on an index.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE transactions (
    pk INTEGER PRIMARY KEY,
    uuid BLOB NOT NULL DEFAULT (randomblob(16)),
    date INTEGER NOT NULL DEFAULT )sql" NOW_MICROS R"sql(,
    raw TEXT NOT NULL DEFAULT '',
    "desc" TEXT NOT NULL DEFAULT '',
    amount REAL NOT NULL DEFAULT 0,
    balance REAL,
    account TEXT NOT NULL DEFAULT '',
    cat TEXT NOT NULL DEFAULT 'Other',
    sub TEXT NOT NULL DEFAULT 'Unknown',
    tags TEXT NOT NULL DEFAULT '[]',
    type TEXT NOT NULL DEFAULT 'UNKNOWN',
    needsReview INTEGER NOT NULL DEFAULT 0,
    importedAt INTEGER NOT NULL DEFAULT )sql" NOW_MICROS R"sql(,
    modifiedAt INTEGER NOT NULL DEFAULT )sql" NOW_MICROS R"sql(,
    catKey TEXT NOT NULL DEFAULT 'Other',
    accountKey TEXT NOT NULL DEFAULT ''
);
CREATE INDEX transactions_by_uuid ON transactions(uuid);
CREATE INDEX transactions_by_date ON transactions(date);
CREATE INDEX transactions_by_cat ON transactions(catKey, date);
CREATE INDEX transactions_by_account ON transactions(accountKey, date);

CREATE TABLE sessions (
    pk INTEGER PRIMARY KEY,
    uuid BLOB NOT NULL DEFAULT (randomblob(16)),
    name TEXT NOT NULL DEFAULT 'Untitled session',
    statusRaw TEXT NOT NULL DEFAULT 'active',
    rootStepId BLOB,
    currentStepId BLOB,
    color TEXT,
    icon TEXT,
    notes TEXT NOT NULL DEFAULT '',
    createdAt INTEGER NOT NULL DEFAULT )sql" NOW_MICROS R"sql(,
    updatedAt INTEGER NOT NULL DEFAULT )sql" NOW_MICROS R"sql(
);
CREATE INDEX sessions_by_uuid ON sessions(uuid);
CREATE INDEX sessions_by_update ON sessions(updatedAt);

CREATE TABLE session_steps (
    pk INTEGER PRIMARY KEY,
    uuid BLOB NOT NULL DEFAULT (randomblob(16)),
    sessionId BLOB NOT NULL DEFAULT (randomblob(16)),
    parentStepId BLOB,
    orderIndex INTEGER NOT NULL DEFAULT 0,
    kindRaw TEXT NOT NULL DEFAULT 'scope',
    wizardRaw TEXT,
    statusRaw TEXT NOT NULL DEFAULT 'open',
    scopeJSON BLOB NOT NULL DEFAULT x'',
    groupingJSON BLOB,
    actionsJSON BLOB NOT NULL DEFAULT x'',
    groupingScopeHash TEXT,
    title TEXT NOT NULL DEFAULT '',
    createdAt INTEGER NOT NULL DEFAULT )sql" NOW_MICROS R"sql(,
    updatedAt INTEGER NOT NULL DEFAULT )sql" NOW_MICROS R"sql(,
    session INTEGER REFERENCES sessions(pk) ON DELETE CASCADE
);
CREATE INDEX session_steps_by_uuid ON session_steps(uuid);
CREATE INDEX session_steps_by_session ON session_steps(session);
)sql";

#undef NOW_MICROS

std::string versionText(std::int64_t version) {
    return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
           std::to_string(version % 100);
}

}  // namespace

void prepareSchema(sqlite::Database& db) {
    // Reading the header first turns a file that is not a database into a clear error here.
    const std::int64_t version = db.queryInteger("PRAGMA user_version");
    if (version > kSchemaVersion) {
        throw std::runtime_error("the store file has schema version " + versionText(version) +
                                 ", newer than the " + versionText(kSchemaVersion) + " this program reads");
    }
    db.execute("PRAGMA journal_mode = WAL");
    // FULL: a commit is on disk before the client hears "ok", even across a power loss.
    db.execute("PRAGMA synchronous = FULL");
    db.execute("PRAGMA foreign_keys = ON");
    db.execute("PRAGMA busy_timeout = 5000");
    if (version == kSchemaVersion) return;

    sqlite::Transaction creating(db, sqlite::Transaction::Kind::write);
    if (db.queryInteger("PRAGMA user_version") == 0) {
        db.execute(kCreateSchema);
        db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    }
    creating.commit();
}

}  // namespace norv
