#include "NorvSyncLib/store/Schema.hpp"

namespace norv {
namespace {

constexpr std::int64_t kStatisticsVersion = 10100;
constexpr std::int64_t kChangeCountVersion = 10200;
constexpr std::int64_t kMirrorVersion = 10300;
constexpr std::int64_t kCoalescedOutboxVersion = 10400;
constexpr std::int64_t kChangeLogVersion = 10500;
constexpr std::int64_t kReportSumsVersion = 10600;
constexpr std::int64_t kKeptMembersVersion = 10700;
constexpr std::int64_t kMemberStampsVersion = 10800;
constexpr std::int64_t kStepRecordsVersion = 10900;
constexpr std::int64_t kSearchIndexVersion = 11000;
constexpr std::int64_t kStampsInRowsVersion = 11100;
constexpr std::int64_t kSearchTailsVersion = 11200;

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

// Statistics kept by triggers in the same transaction as every write, whoever writes the file:
// the row count, the sums of amounts that are whole cents (as exact integers), and how many rows
// name each category and account key. Amounts that are not whole cents (rare) are summed at read
// time through a partial index that holds only them.
#define WHOLE_CENTS(row) "(abs(" row "amount) < 1e13 AND round(" row "amount * 100) / 100.0 = " row "amount)"
#define CENTS(row, sign) \
    "(CASE WHEN " row "amount " sign " 0 AND " WHOLE_CENTS(row) " THEN CAST(round(" row "amount * 100) AS INTEGER) ELSE 0 END)"
// Every row change also moves `changes`, in the same statement: a count of changes of the data,
// whoever makes them, that other file activity (a checkpoint) leaves alone.
#define ADD_ROW(row, op) \
    "UPDATE transaction_totals SET rowCount = rowCount " op " 1, debitCents = debitCents " op " " CENTS(row, "<") \
    ", creditCents = creditCents " op " " CENTS(row, ">") ", changes = changes + 1 WHERE id = 1;"
#define COUNT_KEY(table, row, column) \
    "INSERT INTO " table " (key, refs) VALUES (" row column ", 1) ON CONFLICT (key) DO UPDATE SET refs = refs + 1;"
#define UNCOUNT_KEY(table, row, column) \
    "UPDATE " table " SET refs = refs - 1 WHERE key = " row column ";" \
    "DELETE FROM " table " WHERE key = " row column " AND refs <= 0;"
#define ADD(row) ADD_ROW(row, "+") COUNT_KEY("category_refs", row, "catKey") COUNT_KEY("account_refs", row, "accountKey")
#define REMOVE(row) \
    ADD_ROW(row, "-") UNCOUNT_KEY("category_refs", row, "catKey") UNCOUNT_KEY("account_refs", row, "accountKey")

constexpr const char* kCreateStatistics =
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
constexpr const char* kKeepStatistics =
    "ALTER TABLE transaction_totals ADD COLUMN changes INTEGER NOT NULL DEFAULT 0;"
    "DROP TRIGGER IF EXISTS transactions_counted;"
    "DROP TRIGGER IF EXISTS transactions_uncounted;"
    "DROP TRIGGER IF EXISTS transactions_recounted;"
    "CREATE TRIGGER transactions_counted AFTER INSERT ON transactions BEGIN " ADD("NEW.") " END;"
    "CREATE TRIGGER transactions_uncounted AFTER DELETE ON transactions BEGIN " REMOVE("OLD.") " END;"
    "CREATE TRIGGER transactions_recounted AFTER UPDATE ON transactions BEGIN " REMOVE("OLD.") ADD("NEW.") " END;"
    COUNT_CHANGES("sessions") COUNT_CHANGES("session_steps");

}  // namespace

const char* const kUnevenAmounts = "NOT " WHOLE_CENTS("");

namespace {

// What the mirror keeps beside the data: this device's random id, the stamp of the latest change
// of every record (kept for deleted records too, so that an older change cannot bring one back),
// the records whose changes wait to go to the server, in the order they changed, and named values
// (the server last met and the last change number applied from it, the clock's latest stamp).
constexpr const char* kCreateMirror =
    "CREATE TABLE mirror_state (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "INSERT INTO mirror_state VALUES ('device', lower(hex(randomblob(16))));"
    "CREATE TABLE mirror_stamps (kind TEXT NOT NULL, key BLOB NOT NULL, stamp TEXT NOT NULL, "
    "PRIMARY KEY (kind, key)) WITHOUT ROWID;"
    // Made again, never to reuse an id, by the outbox's next version below.
    "CREATE TABLE mirror_outbox (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, key BLOB NOT NULL);";

// The outbox holds one entry per record, at the place of its latest change: each record's stamp
// row names its entry (queued), and queueing the record again replaces that entry with a new
// one at the end. Entries are appended in id order, so that queueing new records writes
// to the table's last page only. Its size is kept by triggers, so that it is read without
// counting. Changes that cannot go on yet wait in mirror_parked with a note: those from a clock
// far ahead ("in", applied once this clock catches up) and records that cannot be encoded or that
// the server refused ("out", shipped again when they change).
// Ids never go back (AUTOINCREMENT), even when the outbox empties: the pusher removes what it
// shipped by id, and an entry made during a push must come after every entry of that push.
constexpr const char* kCoalesceOutbox =
    "CREATE TABLE mirror_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, key BLOB NOT NULL);"
    "INSERT INTO mirror_queue SELECT max(id), kind, key FROM mirror_outbox GROUP BY kind, key;"
    "DROP TABLE mirror_outbox;"
    "ALTER TABLE mirror_queue RENAME TO mirror_outbox;"
    "ALTER TABLE mirror_stamps ADD COLUMN queued INTEGER;"
    "UPDATE mirror_stamps SET queued = o.id FROM mirror_outbox o WHERE o.kind = mirror_stamps.kind AND o.key = mirror_stamps.key;"
    "CREATE TABLE mirror_counts (id INTEGER PRIMARY KEY CHECK (id = 1), pending INTEGER NOT NULL);"
    "INSERT INTO mirror_counts SELECT 1, count(*) FROM mirror_outbox;"
    "CREATE TRIGGER mirror_outbox_added AFTER INSERT ON mirror_outbox BEGIN "
    "UPDATE mirror_counts SET pending = pending + 1 WHERE id = 1; END;"
    "CREATE TRIGGER mirror_outbox_removed AFTER DELETE ON mirror_outbox BEGIN "
    "UPDATE mirror_counts SET pending = pending - 1 WHERE id = 1; END;"
    "CREATE TABLE mirror_parked (direction TEXT NOT NULL, kind TEXT NOT NULL, key TEXT NOT NULL, "
    "stamp TEXT NOT NULL, deleted INTEGER NOT NULL, body TEXT NOT NULL, note TEXT NOT NULL, "
    "PRIMARY KEY (direction, kind, key)) WITHOUT ROWID;";

// The change log: the records' changes, numbered in the order of commits. Triggers append to it
// for every connection (no function of the daemon's is needed) and name the source "program" (0);
// the daemon's writer renames its own entries before it commits. Appending touches only the
// log's last page; a record changed again leaves its older entry behind until the writer's
// upkeep removes it (ChangeLogUpkeep), so a read keeps the newest entry of each record it sees.
// A number is never given twice because the newest entry is never removed. A session's steps are
// changes of their session. Kinds and sources are small integers, so that the log stays small.
#define LOG_CHANGE(kind, key, deleted) \
    "INSERT INTO change_log (kind, key, deleted, source) VALUES (" kind ", " key ", " deleted ", 0);"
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
constexpr const char* kCreateChangeLog =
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

// Sums for reports, per month (local time, as days are), category and account, kept by triggers
// for every connection like the statistics: whole cents of each sign and how many debits and
// credits. An update that changes none of the four columns they depend on leaves them alone.
#define REPORT_MONTH(row) "strftime('%Y-%m', " row "date / 1000000, 'unixepoch', 'localtime')"
#define REPORT_GROUP(row) "month = " REPORT_MONTH(row) " AND catKey = " row "catKey AND accountKey = " row "accountKey"
#define REPORT_ADD(row)                                                                                          \
    "INSERT INTO report_sums VALUES (" REPORT_MONTH(row) ", " row "catKey, " row "accountKey, " CENTS(row, "<") \
    ", " CENTS(row, ">") ", " row "amount < 0, " row "amount > 0) ON CONFLICT (month, catKey, accountKey) DO "   \
    "UPDATE SET debitCents = debitCents + excluded.debitCents, creditCents = creditCents + excluded.creditCents, " \
    "debits = debits + excluded.debits, credits = credits + excluded.credits;"
#define REPORT_REMOVE(row)                                                                                      \
    "UPDATE report_sums SET debitCents = debitCents - " CENTS(row, "<") ", creditCents = creditCents - "         \
    CENTS(row, ">") ", debits = debits - (" row "amount < 0), credits = credits - (" row "amount > 0) WHERE "      \
    REPORT_GROUP(row) ";"                                                                                        \
    "DELETE FROM report_sums WHERE " REPORT_GROUP(row) " AND debits = 0 AND credits = 0;"
constexpr const char* kCreateReportSums =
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

// Members of mirrored records that this version has no field for, kept from the bodies that
// brought them and written back into the record's next body; they go with the record.
constexpr const char* kCreateKeptMembers =
    "CREATE TABLE mirror_extras (kind TEXT NOT NULL, key BLOB NOT NULL, members TEXT NOT NULL, "
    "PRIMARY KEY (kind, key)) WITHOUT ROWID;"
    "CREATE TRIGGER transactions_extras_gone AFTER DELETE ON transactions "
    "BEGIN DELETE FROM mirror_extras WHERE kind = 'transaction' AND key = OLD.uuid; END;"
    "CREATE TRIGGER sessions_extras_gone AFTER DELETE ON sessions "
    "BEGIN DELETE FROM mirror_extras WHERE kind = 'session' AND key = OLD.uuid; END;";

// The stamps of a record's members, where they are not all the record's own (see MemberMerge.hpp),
// and the values that a concurrent change from elsewhere overwrote, for the person to see.
constexpr const char* kCreateMemberStamps =
    "ALTER TABLE mirror_stamps ADD COLUMN members TEXT;"
    "ALTER TABLE mirror_parked ADD COLUMN members TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE mirror_conflicts (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, key TEXT NOT NULL, "
    "member TEXT NOT NULL, kept TEXT NOT NULL, overwritten TEXT NOT NULL, kept_stamp TEXT NOT NULL, "
    "overwritten_stamp TEXT NOT NULL, noted INTEGER NOT NULL);"
    "CREATE INDEX mirror_conflicts_by_time ON mirror_conflicts (noted);";

// Steps travel as records of their own. Those of a stamped session take its stamp (the server
// splits its sessions the same way, under the same stamps); those of a session waiting to be sent
// wait with it, so that the step changes it carries are not lost.
// A step moved to another session is a change of the session it left as well.
constexpr const char* kCreateStepRecords =
    "CREATE TRIGGER session_steps_logged_move AFTER UPDATE OF session ON session_steps WHEN OLD.session IS NOT "
    "NEW.session AND EXISTS (SELECT 1 FROM sessions WHERE pk = OLD.session) BEGIN INSERT INTO change_log (kind, key, "
    "deleted, source) VALUES (1, (SELECT uuid FROM sessions WHERE pk = OLD.session), 0, 0); END;"
    "CREATE TRIGGER session_steps_extras_gone AFTER DELETE ON session_steps "
    "BEGIN DELETE FROM mirror_extras WHERE kind = 'step' AND key = OLD.uuid; END;"
    "INSERT OR IGNORE INTO mirror_stamps (kind, key, stamp) SELECT 'step', st.uuid, ms.stamp FROM session_steps st "
    "JOIN sessions s ON s.pk = st.session JOIN mirror_stamps ms ON ms.kind = 'session' AND ms.key = s.uuid;"
    "INSERT INTO mirror_outbox (kind, key) SELECT DISTINCT 'step', st.uuid FROM session_steps st "
    "JOIN sessions s ON s.pk = st.session JOIN mirror_stamps ms ON ms.kind = 'session' AND ms.key = s.uuid "
    "JOIN mirror_outbox o ON o.id = ms.queued;"
    "UPDATE mirror_stamps SET queued = (SELECT max(o.id) FROM mirror_outbox o WHERE o.kind = 'step' AND "
    "o.key = mirror_stamps.key) WHERE kind = 'step';";

// Candidates for a search: each row's searched fields, folded as a search folds them (search_text,
// written by the daemon), under a trigram index. A row changed since it was indexed, by anyone
// (plain triggers, so that other programs' writes are noted as well), waits in search_pending, which
// a search takes as candidates too, until the daemon indexes it. Entries are appended (a row may
// wait more than once), so that noting a change writes to the table's last page only. Every row
// waits at first.
constexpr const char* kCreateSearchIndex =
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
constexpr const char* kIndexSearchTails =
    "CREATE INDEX IF NOT EXISTS search_text_last_two ON search_text(substr(folded, -2));"
    "CREATE INDEX IF NOT EXISTS search_text_last ON search_text(substr(folded, -1));"
    "INSERT INTO search_pending (id) SELECT id FROM search_text WHERE instr(CAST(folded AS BLOB), x'00') > 0;";

// A record's stamp (with its members' stamps and its outbox entry) lives in its own row, so that
// a change writes one row: the row's page is written anyway. mirror_stamps keeps the stamps of
// records that have no row (deleted: the tombstones that keep an older change from bringing one
// back; a step whose session is gone) and of rows stamped before this layout, until their next
// change. Only the first row of a key (by pk; other programs may write a key twice) holds one.
// Triggers keep that true for every program: a row's stamp is kept when the row goes or takes
// another key, and a row written with a stamp keeps it alone.
#define STAMP_COLUMNS_NULL "mirrorStamp = NULL, mirrorQueued = NULL, mirrorMembers = NULL"
#define KEEP_STAMP_OF_OLD(table, kind)                                                                              \
    "INSERT INTO mirror_stamps (kind, key, stamp, queued, members) SELECT '" kind "', OLD.uuid, OLD.mirrorStamp, "      \
    "OLD.mirrorQueued, OLD.mirrorMembers WHERE NOT EXISTS (SELECT 1 FROM " table " WHERE uuid = OLD.uuid) "           \
    "ON CONFLICT (kind, key) DO UPDATE SET stamp = excluded.stamp, queued = excluded.queued, members = excluded.members " \
    "WHERE excluded.stamp > mirror_stamps.stamp;"                                                                    \
    "UPDATE " table " SET mirrorStamp = OLD.mirrorStamp, mirrorQueued = OLD.mirrorQueued, mirrorMembers = "            \
    "OLD.mirrorMembers WHERE pk = (SELECT min(pk) FROM " table " WHERE uuid = OLD.uuid) AND mirrorStamp IS NULL;"
#define STAMP_TRIGGERS(table, kind)                                                                                   \
    "CREATE TRIGGER " table "_stamp_kept AFTER DELETE ON " table " WHEN OLD.mirrorStamp IS NOT NULL BEGIN "             \
    KEEP_STAMP_OF_OLD(table, kind) " END;"                                                                            \
    "CREATE TRIGGER " table "_stamp_rekeyed AFTER UPDATE OF uuid ON " table " WHEN OLD.uuid IS NOT NEW.uuid AND "       \
    "OLD.mirrorStamp IS NOT NULL BEGIN " KEEP_STAMP_OF_OLD(table, kind) "UPDATE " table " SET " STAMP_COLUMNS_NULL       \
    " WHERE pk = NEW.pk; END;"                                                                                        \
    "CREATE TRIGGER " table "_stamp_written AFTER INSERT ON " table " WHEN NEW.mirrorStamp IS NOT NULL BEGIN "          \
    "UPDATE " table " SET " STAMP_COLUMNS_NULL " WHERE uuid = NEW.uuid AND pk <> (SELECT min(pk) FROM " table          \
    " WHERE uuid = NEW.uuid);"                                                                                        \
    "DELETE FROM mirror_stamps WHERE kind = '" kind "' AND key = NEW.uuid AND EXISTS (SELECT 1 FROM " table            \
    " WHERE uuid = NEW.uuid AND mirrorStamp IS NOT NULL); END;"
// Writing a row's stamp is no change of its data: the triggers that count, log and sum changes
// fire for updates of the data's columns only. An update moves the totals by the difference of
// its amounts in one statement, and the counts of category and account keys only when its key
// changed.
#define TRANSACTION_DATA "pk, uuid, date, raw, \"desc\", amount, balance, account, cat, sub, tags, type, needsReview, " \
                         "importedAt, modifiedAt, catKey, accountKey"
#define SESSION_DATA "pk, uuid, name, statusRaw, rootStepId, currentStepId, color, icon, notes, createdAt, updatedAt"
#define STEP_DATA "pk, uuid, sessionId, parentStepId, orderIndex, kindRaw, wizardRaw, statusRaw, scopeJSON, groupingJSON, " \
                  "actionsJSON, groupingScopeHash, title, createdAt, updatedAt, session"
#define ON_DATA_UPDATE(name, columns, table) \
    "DROP TRIGGER IF EXISTS " name "; CREATE TRIGGER " name " AFTER UPDATE OF " columns " ON " table
constexpr const char* kStampsInRows =
    ON_DATA_UPDATE("transactions_recounted", TRANSACTION_DATA, "transactions")
    " BEGIN UPDATE transaction_totals SET debitCents = debitCents - " CENTS("OLD.", "<") " + " CENTS("NEW.", "<")
    ", creditCents = creditCents - " CENTS("OLD.", ">") " + " CENTS("NEW.", ">") ", changes = changes + 1 WHERE id = 1; END;"
    ON_DATA_UPDATE("transactions_recategorized", "catKey", "transactions") " WHEN OLD.catKey IS NOT NEW.catKey BEGIN "
    UNCOUNT_KEY("category_refs", "OLD.", "catKey") COUNT_KEY("category_refs", "NEW.", "catKey") " END;"
    ON_DATA_UPDATE("transactions_reaccounted", "accountKey", "transactions") " WHEN OLD.accountKey IS NOT NEW.accountKey BEGIN "
    UNCOUNT_KEY("account_refs", "OLD.", "accountKey") COUNT_KEY("account_refs", "NEW.", "accountKey") " END;"
    ON_DATA_UPDATE("transactions_rereported", "date, amount, catKey, accountKey", "transactions")
    " WHEN OLD.date IS NOT NEW.date OR OLD.amount IS NOT NEW.amount OR OLD.catKey IS NOT NEW.catKey OR OLD.accountKey "
    "IS NOT NEW.accountKey BEGIN " REPORT_REMOVE("OLD.") REPORT_ADD("NEW.") " END;"
    ON_DATA_UPDATE("transactions_logged_update", TRANSACTION_DATA, "transactions")
    " BEGIN " LOG_CHANGE("0", "NEW.uuid", "0") " END;"
    ON_DATA_UPDATE("sessions_logged_update", SESSION_DATA, "sessions") " BEGIN " LOG_CHANGE("1", "NEW.uuid", "0") " END;"
    ON_DATA_UPDATE("sessions_UPDATE_counted", SESSION_DATA, "sessions")
    " BEGIN UPDATE transaction_totals SET changes = changes + 1 WHERE id = 1; END;"
    ON_DATA_UPDATE("session_steps_UPDATE_counted", STEP_DATA, "session_steps")
    " BEGIN UPDATE transaction_totals SET changes = changes + 1 WHERE id = 1; END;"
    ON_DATA_UPDATE("session_steps_logged_UPDATE", STEP_DATA, "session_steps")
    " WHEN EXISTS (SELECT 1 FROM sessions WHERE pk = NEW.session) BEGIN "
    LOG_CHANGE("1", "(SELECT uuid FROM sessions WHERE pk = NEW.session)", "0") " END;"
    STAMP_TRIGGERS("transactions", "transaction") STAMP_TRIGGERS("sessions", "session")
    STAMP_TRIGGERS("session_steps", "step");
#undef ON_DATA_UPDATE
#undef STEP_DATA
#undef SESSION_DATA
#undef TRANSACTION_DATA
#undef STAMP_TRIGGERS
#undef KEEP_STAMP_OF_OLD
#undef STAMP_COLUMNS_NULL
#undef COUNT_CHANGES
#undef COUNT_CHANGE
#undef REMOVE
#undef ADD
#undef UNCOUNT_KEY
#undef COUNT_KEY
#undef ADD_ROW
#undef STEP_TRIGGER
#undef RECORD_TRIGGERS
#undef LOG_CHANGE
#undef REPORT_REMOVE
#undef REPORT_ADD
#undef REPORT_GROUP
#undef REPORT_MONTH
#undef CENTS
#undef WHOLE_CENTS

// The stamp's columns of each record table (see kStampsInRows).
void addStampColumns(sqlite::Database& db) {
    for (const char* table : {"transactions", "sessions", "session_steps"}) {
        for (const char* column : {"mirrorStamp TEXT", "mirrorQueued INTEGER", "mirrorMembers TEXT"}) {
            db.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + column);
        }
    }
}

}  // namespace

std::string schemaVersionText(std::int64_t version) {
    return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
           std::to_string(version % 100);
}

void prepareSchema(sqlite::Database& db) {
    // Reading the header first turns a file that is not a database into a clear error here.
    const std::int64_t version = db.queryInteger("PRAGMA user_version");
    if (version > kSchemaVersion) {
        throw std::runtime_error("the store file has schema version " + schemaVersionText(version) +
                                 ", newer than the " + schemaVersionText(kSchemaVersion) + " this program reads");
    }
    db.execute("PRAGMA journal_mode = WAL");
    // FULL: a commit is on disk before the client hears "ok", even across a power loss.
    db.execute("PRAGMA synchronous = FULL");
    db.execute("PRAGMA foreign_keys = ON");
    db.execute("PRAGMA busy_timeout = 5000");
    // The writer keeps the pages it touches: an update of a random row then reads few pages from
    // the file. A checkpoint copies each page the log holds once, however often it was written
    // since the last one: at 10,000 pages (about 40 MiB of log) random updates wrote an eighth
    // fewer bytes each than at 4,000 and ran a fifth faster; 16,000 gained little more. A log that
    // grew past 64 MiB while a reader held it is cut back to that size once it starts again.
    db.execute("PRAGMA cache_size = -32768");
    db.execute("PRAGMA wal_autocheckpoint = " + std::to_string(kLogCheckpointPages));
    db.execute("PRAGMA journal_size_limit = 67108864");
    // Each write runs in a savepoint, whose statement journal copies every page the write touches:
    // in memory that is a copy, on a temporary file it was two system calls a page.
    db.execute("PRAGMA temp_store = MEMORY");
    if (version == kSchemaVersion) return;

    sqlite::ScopedTransaction creating(db, sqlite::ScopedTransaction::Kind::write);
    const std::int64_t found = db.queryInteger("PRAGMA user_version");  // again: another process may have been first
    if (found == 0) db.execute(kCreateSchema);
    if (found < kStatisticsVersion) db.execute(kCreateStatistics);
    if (found < kChangeCountVersion) db.execute(kKeepStatistics);
    if (found < kMirrorVersion) db.execute(kCreateMirror);
    if (found < kCoalescedOutboxVersion) db.execute(kCoalesceOutbox);
    if (found < kChangeLogVersion) db.execute(kCreateChangeLog);
    if (found < kReportSumsVersion) db.execute(kCreateReportSums);
    if (found < kKeptMembersVersion) db.execute(kCreateKeptMembers);
    if (found < kMemberStampsVersion) db.execute(kCreateMemberStamps);
    if (found < kStepRecordsVersion) db.execute(kCreateStepRecords);
    if (found < kSearchIndexVersion) db.execute(kCreateSearchIndex);
    if (found < kStampsInRowsVersion) {
        addStampColumns(db);
        db.execute(kStampsInRows);
    }
    if (found < kSearchTailsVersion) db.execute(kIndexSearchTails);
    db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    creating.commit();
}

}  // namespace norv
