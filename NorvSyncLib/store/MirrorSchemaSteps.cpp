// The steps of the schema that hold the mirror's bookkeeping beside the records: the device id,
// the records' stamps, the outbox and what waits, members kept for a newer version, members'
// stamps and conflicts, steps as records of their own, and stamps kept in the records' rows.

#include "NorvSyncLib/store/MirrorSchemaSteps.hpp"
#include "NorvSyncLib/store/SchemaSql.hpp"

#include <string>

namespace norv {

// What the mirror keeps beside the data: this device's random id, the stamp of the latest change
// of every record (kept for deleted records too, so that an older change cannot bring one back),
// the records whose changes wait to go to the server, in the order they changed, and named values
// (the server last met and the last change number applied from it, the clock's latest stamp).
const char* const kCreateMirror =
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
const char* const kCoalesceOutbox =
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

// Members of mirrored records that this version has no field for, kept from the bodies that
// brought them and written back into the record's next body; they go with the record.
const char* const kCreateKeptMembers =
    "CREATE TABLE mirror_extras (kind TEXT NOT NULL, key BLOB NOT NULL, members TEXT NOT NULL, "
    "PRIMARY KEY (kind, key)) WITHOUT ROWID;"
    "CREATE TRIGGER transactions_extras_gone AFTER DELETE ON transactions "
    "BEGIN DELETE FROM mirror_extras WHERE kind = 'transaction' AND key = OLD.uuid; END;"
    "CREATE TRIGGER sessions_extras_gone AFTER DELETE ON sessions "
    "BEGIN DELETE FROM mirror_extras WHERE kind = 'session' AND key = OLD.uuid; END;";

// The stamps of a record's members, where they are not all the record's own (see MemberMerge.hpp),
// and the values that a concurrent change from elsewhere overwrote, for the person to see.
const char* const kCreateMemberStamps =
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
const char* const kCreateStepRecords =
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
const char* const kStampsInRows =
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

// Records' lives are counted (see ChangeRecord.hpp): each record's row holds its life
// (mirrorLife), and so does a tombstone or a stamp kept in mirror_stamps, and a change parked;
// the rows already there are records last changed before lives were counted (0). A row written
// since has none until it is stamped. The triggers that keep a row's stamp when it goes keep its
// life with it. A row keeps its digest as verification last computed it (mirrorDigest: the digest
// and the stamp it is of), dropped by every change of its stamp. An outbox entry of a change made
// here keeps this machine's wall clock then (madeAt): a change stamped with an offset from the
// server's time that turns out wrong (the clock was set while the server was away) is stamped
// again in its true time.
//
// A tombstone that the server let go of (every device had pulled it, and it was removed there) is
// kept aside (`gone`: the day, counted from 1970, on which it was set aside) for
// kTombstonesKeptAsideDays more, instead of being forgotten: it is no longer compared with the
// server, but it still refuses an older change of its record, and it goes back to a server whose
// history went back (a restored dump). A tombstone replaced by a newer one is no longer aside.
#define KEEP_STAMP_AND_LIFE_OF_OLD(table, kind)                                                                      \
    "INSERT INTO mirror_stamps (kind, key, stamp, queued, members, life) SELECT '" kind "', OLD.uuid, OLD.mirrorStamp, " \
    "OLD.mirrorQueued, OLD.mirrorMembers, OLD.mirrorLife WHERE NOT EXISTS (SELECT 1 FROM " table                        \
    " WHERE uuid = OLD.uuid) ON CONFLICT (kind, key) DO UPDATE SET stamp = excluded.stamp, queued = excluded.queued, "   \
    "members = excluded.members, life = excluded.life, gone = NULL WHERE excluded.stamp > mirror_stamps.stamp;"          \
    "UPDATE " table " SET mirrorStamp = OLD.mirrorStamp, mirrorQueued = OLD.mirrorQueued, mirrorMembers = "            \
    "OLD.mirrorMembers, mirrorLife = OLD.mirrorLife WHERE pk = (SELECT min(pk) FROM " table " WHERE uuid = OLD.uuid) " \
    "AND mirrorStamp IS NULL;"
#define COUNTED_LIFE_TRIGGERS(table, kind)                                                                            \
    "DROP TRIGGER " table "_stamp_kept; DROP TRIGGER " table "_stamp_rekeyed;"                                        \
    "CREATE TRIGGER " table "_stamp_kept AFTER DELETE ON " table " WHEN OLD.mirrorStamp IS NOT NULL BEGIN "             \
    KEEP_STAMP_AND_LIFE_OF_OLD(table, kind) " END;"                                                                   \
    "CREATE TRIGGER " table "_stamp_rekeyed AFTER UPDATE OF uuid ON " table " WHEN OLD.uuid IS NOT NEW.uuid AND "       \
    "OLD.mirrorStamp IS NOT NULL BEGIN " KEEP_STAMP_AND_LIFE_OF_OLD(table, kind) "UPDATE " table " SET "                \
    STAMP_COLUMNS_NULL ", mirrorLife = NULL WHERE pk = NEW.pk; END;"
const char* const kLivesCountedAndTombstonesKeptAside =
    COUNTED_LIFE_TRIGGERS("transactions", "transaction") COUNTED_LIFE_TRIGGERS("sessions", "session")
    COUNTED_LIFE_TRIGGERS("session_steps", "step");
#undef COUNTED_LIFE_TRIGGERS
#undef KEEP_STAMP_AND_LIFE_OF_OLD
#undef KEEP_STAMP_OF_OLD
#undef STAMP_COLUMNS_NULL

namespace {

// A file that was given an earlier version's number by hand may have a column already.
bool addColumn(sqlite::Database& db, const char* table, const char* column, const char* type) {
    auto present = db.prepared("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
    present->bind(1, std::string_view(table)).bind(2, std::string_view(column));
    present->step();
    if (present->integer(0) > 0) return false;
    db.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + type);
    return true;
}

}  // namespace

void addLifeAndAsideColumns(sqlite::Database& db) {
    addColumn(db, "mirror_stamps", "gone", "INTEGER");
    addColumn(db, "mirror_stamps", "life", "INTEGER");
    addColumn(db, "mirror_parked", "life", "INTEGER NOT NULL DEFAULT 0");
    addColumn(db, "mirror_outbox", "madeAt", "INTEGER");
    for (const char* table : {"transactions", "sessions", "session_steps"}) {
        addColumn(db, table, "mirrorDigest", "TEXT");
        if (addColumn(db, table, "mirrorLife", "INTEGER")) {
            // Every record stamped before, in its row or (a row stamped before stamps moved into
            // rows) in mirror_stamps, was last changed before lives were counted.
            db.execute(std::string("UPDATE ") + table + " SET mirrorLife = 0 WHERE mirrorStamp IS NOT NULL OR uuid IN "
                       "(SELECT key FROM mirror_stamps)");
        }
    }
}

void addStampColumns(sqlite::Database& db) {
    for (const char* table : {"transactions", "sessions", "session_steps"}) {
        for (const char* column : {"mirrorStamp TEXT", "mirrorQueued INTEGER", "mirrorMembers TEXT"}) {
            db.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + column);
        }
    }
}

}  // namespace norv
