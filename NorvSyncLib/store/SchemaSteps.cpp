// The steps of the schema that hold the records and what is derived from them: the tables, the
// statistics and the change count, the change log, the report's sums and the search's index.

#include "NorvSyncLib/store/SchemaSql.hpp"
#include "NorvSyncLib/store/SchemaSteps.hpp"

namespace norv {

// Microseconds since 1970 at the moment a row is created without a value.
#define NOW_MICROS "(CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER))"

// catKey and accountKey hold the canonical (NFC) forms of cat and account, so that equality
// filters by canonical equivalence run on an index.
const char* const kCreateSchema = R"sql(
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

// Every row change also moves `changes`, in the same statement: a count of changes of the data,
// whoever makes them, that other file activity (a checkpoint) leaves alone.
#define ADD_ROW(row, op) \
    "UPDATE transaction_totals SET rowCount = rowCount " op " 1, debitCents = debitCents " op " " CENTS(row, "<") \
    ", creditCents = creditCents " op " " CENTS(row, ">") ", changes = changes + 1 WHERE id = 1;"
#define ADD(row) ADD_ROW(row, "+") COUNT_KEY("category_refs", row, "catKey") COUNT_KEY("account_refs", row, "accountKey")
#define REMOVE(row) \
    ADD_ROW(row, "-") UNCOUNT_KEY("category_refs", row, "catKey") UNCOUNT_KEY("account_refs", row, "accountKey")

const char* const kCreateStatistics =
    "CREATE TABLE transaction_totals (id INTEGER PRIMARY KEY CHECK (id = 1), rowCount INTEGER NOT NULL, "
    "debitCents INTEGER NOT NULL, creditCents INTEGER NOT NULL);"
    "CREATE TABLE category_refs (key TEXT PRIMARY KEY, refs INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE account_refs (key TEXT PRIMARY KEY, refs INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX transactions_uneven_amounts ON transactions(amount) WHERE NOT " WHOLE_CENTS("") ";"
    // The figures of the rows already there (a store from before the statistics were kept).
    "INSERT INTO transaction_totals SELECT 1, COUNT(*), ifnull(SUM(" CENTS("", "<") "), 0), ifnull(SUM("
    CENTS("", ">") "), 0) FROM transactions;"
    "INSERT INTO category_refs SELECT catKey, COUNT(*) FROM transactions GROUP BY catKey;"
    "INSERT INTO account_refs SELECT accountKey, COUNT(*) FROM transactions GROUP BY accountKey;";

// The triggers that keep the statistics and the change count (replacing those of 1.1.0, which
// kept no count and fired on updates of the counted columns only). Sessions and their steps have
// no statistics, only the count.
#define COUNT_CHANGE(table, change)                                                                   \
    "DROP TRIGGER IF EXISTS " table "_" change "_counted;"                                            \
    "CREATE TRIGGER " table "_" change "_counted AFTER " change " ON " table " BEGIN "                \
    "UPDATE transaction_totals SET changes = changes + 1 WHERE id = 1; END;"
#define COUNT_CHANGES(table) COUNT_CHANGE(table, "INSERT") COUNT_CHANGE(table, "UPDATE") COUNT_CHANGE(table, "DELETE")
const char* const kKeepStatistics =
    "ALTER TABLE transaction_totals ADD COLUMN changes INTEGER NOT NULL DEFAULT 0;"
    "DROP TRIGGER IF EXISTS transactions_counted;"
    "DROP TRIGGER IF EXISTS transactions_uncounted;"
    "DROP TRIGGER IF EXISTS transactions_recounted;"
    "CREATE TRIGGER transactions_counted AFTER INSERT ON transactions BEGIN " ADD("NEW.") " END;"
    "CREATE TRIGGER transactions_uncounted AFTER DELETE ON transactions BEGIN " REMOVE("OLD.") " END;"
    "CREATE TRIGGER transactions_recounted AFTER UPDATE ON transactions BEGIN " REMOVE("OLD.") ADD("NEW.") " END;"
    COUNT_CHANGES("sessions") COUNT_CHANGES("session_steps");


// The change log: the records' changes, numbered in the order of commits. Triggers append to it
// for every connection (no function of the daemon's is needed) and name the source "program" (0);
// the daemon's writer renames its own entries before it commits. Appending touches only the
// log's last page; a record changed again leaves its older entry behind until the writer's
// upkeep removes it (ChangeLogUpkeep), so a read keeps the newest entry of each record it sees.
// A number is never given twice because the newest entry is never removed. A session's steps are
// changes of their session. Kinds and sources are small integers, so that the log stays small.
#define RECORD_TRIGGERS(table, kind)                                                                          \
    "CREATE TRIGGER " table "_logged_insert AFTER INSERT ON " table " BEGIN "                                 \
    LOG_CHANGE(kind, "NEW.uuid", "0") " END;"                                                                  \
    "CREATE TRIGGER " table "_logged_update AFTER UPDATE ON " table " BEGIN "                                 \
    LOG_CHANGE(kind, "NEW.uuid", "0") " END;"                                                                  \
    "CREATE TRIGGER " table "_logged_rekey AFTER UPDATE OF uuid ON " table " WHEN OLD.uuid IS NOT NEW.uuid "  \
    "AND NOT EXISTS (SELECT 1 FROM " table " WHERE uuid = OLD.uuid) BEGIN " LOG_CHANGE(kind, "OLD.uuid", "1") \
    " END;"                                                                                                    \
    "CREATE TRIGGER " table "_logged_delete AFTER DELETE ON " table " BEGIN "                                 \
    LOG_CHANGE(kind, "OLD.uuid", "NOT EXISTS (SELECT 1 FROM " table " WHERE uuid = OLD.uuid)") " END;"
// A step's change is its session's, while the session is there (a deleted session logs itself).
#define STEP_TRIGGER(change, row)                                                                      \
    "CREATE TRIGGER session_steps_logged_" change " AFTER " change " ON session_steps WHEN EXISTS "    \
    "(SELECT 1 FROM sessions WHERE pk = " row ".session) BEGIN "                                      \
    LOG_CHANGE("1", "(SELECT uuid FROM sessions WHERE pk = " row ".session)", "0") " END;"
const char* const kCreateChangeLog =
    "CREATE TABLE change_log (n INTEGER PRIMARY KEY, kind INTEGER NOT NULL, key BLOB NOT NULL, "
    "deleted INTEGER NOT NULL, source INTEGER NOT NULL);"
    // floor: no deletion at or below it is in the log any more; stamped: the other programs'
    // changes up to it are stamped for the mirror; compacted: no entry at or below it has a newer
    // one of the same record beside it, as of that number.
    "CREATE TABLE change_marks (id INTEGER PRIMARY KEY CHECK (id = 1), floor INTEGER NOT NULL, "
    "stamped INTEGER NOT NULL, compacted INTEGER NOT NULL);"
    // The first number of each day the daemon wrote on: how old a deletion is.
    "CREATE TABLE change_days (day TEXT PRIMARY KEY, first INTEGER NOT NULL) WITHOUT ROWID;"
    // The records already there, as changes of some program before the log began (stamped then).
    "INSERT INTO change_log (kind, key, deleted, source) SELECT 0, uuid, 0, 0 FROM transactions;"
    "INSERT INTO change_log (kind, key, deleted, source) SELECT 1, uuid, 0, 0 FROM sessions;"
    "INSERT INTO change_marks SELECT 1, 0, ifnull(max(n), 0), ifnull(max(n), 0) FROM change_log;"
    RECORD_TRIGGERS("transactions", "0") RECORD_TRIGGERS("sessions", "1")
    STEP_TRIGGER("INSERT", "NEW") STEP_TRIGGER("UPDATE", "NEW") STEP_TRIGGER("DELETE", "OLD");


// Sums for reports (see SchemaSql.hpp), per month (local time, as days are), category and account, kept by triggers
// for every connection like the statistics: whole cents of each sign and how many debits and
// credits. An update that changes none of the four columns they depend on leaves them alone.
const char* const kCreateReportSums =
    "CREATE TABLE report_sums (month TEXT NOT NULL, catKey TEXT NOT NULL, accountKey TEXT NOT NULL, "
    "debitCents INTEGER NOT NULL, creditCents INTEGER NOT NULL, debits INTEGER NOT NULL, credits INTEGER NOT NULL, "
    "PRIMARY KEY (month, catKey, accountKey)) WITHOUT ROWID;"
    "INSERT INTO report_sums SELECT " REPORT_MONTH("") ", catKey, accountKey, sum(" CENTS("", "<") "), sum("
    CENTS("", ">") "), sum(amount < 0), sum(amount > 0) FROM transactions GROUP BY 1, 2, 3 "
    "HAVING sum(amount < 0) + sum(amount > 0) > 0;"
    "CREATE TRIGGER transactions_reported AFTER INSERT ON transactions BEGIN " REPORT_ADD("NEW.") " END;"
    "CREATE TRIGGER transactions_unreported AFTER DELETE ON transactions BEGIN " REPORT_REMOVE("OLD.") " END;"
    "CREATE TRIGGER transactions_rereported AFTER UPDATE ON transactions WHEN OLD.date IS NOT NEW.date OR "
    "OLD.amount IS NOT NEW.amount OR OLD.catKey IS NOT NEW.catKey OR OLD.accountKey IS NOT NEW.accountKey "
    "BEGIN " REPORT_REMOVE("OLD.") REPORT_ADD("NEW.") " END;";


// Candidates for a search: each row's searched fields, folded as a search folds them (search_text,
// written by the daemon), under a trigram index. A row changed since it was indexed, by anyone
// (plain triggers, so that other programs' writes are noted as well), waits in search_pending, which
// a search takes as candidates too, until the daemon indexes it. Entries are appended (a row may
// wait more than once), so that noting a change writes to the table's last page only. Every row
// waits at first.
const char* const kCreateSearchIndex =
    "CREATE TABLE search_pending (n INTEGER PRIMARY KEY, id INTEGER NOT NULL);"
    "CREATE TABLE search_text (id INTEGER PRIMARY KEY, folded TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE search_index USING fts5(folded, content='search_text', content_rowid='id', "
    "tokenize='trigram case_sensitive 1', detail=none, columnsize=0);"
    "CREATE TRIGGER search_row_added AFTER INSERT ON transactions "
    "BEGIN INSERT INTO search_pending (id) VALUES (NEW.pk); END;"
    "CREATE TRIGGER search_row_changed AFTER UPDATE OF pk, \"desc\", raw, cat, sub, account ON transactions "
    "WHEN OLD.pk IS NOT NEW.pk OR OLD.\"desc\" IS NOT NEW.\"desc\" OR OLD.raw IS NOT NEW.raw OR OLD.cat IS NOT NEW.cat "
    "OR OLD.sub IS NOT NEW.sub OR OLD.account IS NOT NEW.account "
    "BEGIN INSERT INTO search_pending (id) SELECT OLD.pk UNION SELECT NEW.pk; END;"
    "CREATE TRIGGER search_row_removed AFTER DELETE ON transactions "
    "BEGIN INSERT INTO search_pending (id) VALUES (OLD.pk); END;"
    "INSERT INTO search_pending (id) SELECT pk FROM transactions ORDER BY pk;";

// A text of one or two characters in a row's folded text begins one of its pieces of three
// characters, unless it lies in the text's last two characters: those are indexed on their own.
// Only the indexing of waiting rows writes search_text, so writes of records never pay for them.
// Rows whose folded text holds a NUL were indexed only up to it: they wait to be indexed again,
// now with a line break in its place.
const char* const kIndexSearchTails =
    "CREATE INDEX IF NOT EXISTS search_text_last_two ON search_text(substr(folded, -2));"
    "CREATE INDEX IF NOT EXISTS search_text_last ON search_text(substr(folded, -1));"
    "INSERT INTO search_pending (id) SELECT id FROM search_text WHERE instr(CAST(folded AS BLOB), x'00') > 0;";

#undef COUNT_CHANGES
#undef COUNT_CHANGE
#undef REMOVE
#undef ADD
#undef ADD_ROW
#undef STEP_TRIGGER
#undef RECORD_TRIGGERS

}  // namespace norv
