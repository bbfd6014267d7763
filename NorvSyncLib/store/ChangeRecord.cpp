#include "NorvSyncLib/store/ChangeRecord.hpp"

#include "NorvSyncLib/store/MemberMerge.hpp"
#include "NorvSyncLib/store/RecordKinds.hpp"

namespace norv {

using sqlite::Database;

namespace {

// A record's stamp as kept, with its outbox entry; `inRow`: in the record's row, not a tombstone
// (nor the stamp of a row stamped before stamps moved into rows).
struct KeptStamp {
    std::string stamp, members;
    std::optional<std::int64_t> queued;
    bool setAside = false;
    std::int64_t life = 0;
    bool inRow = false;
};

// Whether the record has a row, and the life the row holds (none: a row not stamped since it was
// written).
struct RowLife {
    bool exists = false;
    std::optional<std::int64_t> life;
};

std::optional<std::int64_t> optionalInteger(const sqlite::Statement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return row.integer(column);
}

std::optional<KeptStamp> stampInTable(Database& db, const char* kind, const std::string& keyBlob) {
    auto query = db.prepared("SELECT stamp, coalesce(members, ''), queued, gone IS NOT NULL, coalesce(life, 0) FROM mirror_stamps "
                             "WHERE kind = ? AND key = ?");
    query->bind(1, std::string_view(kind)).bind(2, keyBlob);
    if (!query->step()) return std::nullopt;
    return KeptStamp{query->text(0), query->text(1), optionalInteger(*query, 2), query->integer(3) != 0, query->integer(4)};
}

// In the record's first row (by pk), or in mirror_stamps: a record without a row, or a row
// stamped before stamps moved into rows, until its next change.
std::optional<KeptStamp> keptStampOf(Database& db, const char* kind, const std::string& keyBlob, RowLife* row = nullptr) {
    if (const char* table = tableOfKind(kind)) {
        auto query = db.prepared(std::string("SELECT mirrorStamp, coalesce(mirrorMembers, ''), mirrorQueued, mirrorLife FROM ") +
                                 table + " WHERE uuid = ? ORDER BY pk LIMIT 1");
        query->bind(1, keyBlob);
        const bool found = query->step();
        if (row) *row = {found, found ? optionalInteger(*query, 3) : std::nullopt};
        if (found && !query->isNull(0)) {
            return KeptStamp{query->text(0), query->text(1), optionalInteger(*query, 2), false,
                             optionalInteger(*query, 3).value_or(1), true};
        }
    }
    return stampInTable(db, kind, keyBlob);
}

// NULL for members all at the record's stamp: the common case costs no bytes.
sqlite::Statement& bindMembers(sqlite::Statement& statement, int index, const std::string& members) {
    if (members.empty()) return statement.bindNull(index);
    return statement.bind(index, members);
}

// Writes the record's stamp where it belongs: into its first row when it has one (a stamp kept for
// it in mirror_stamps goes, its outbox entry moving along), otherwise into mirror_stamps. The
// outbox entry is `queued` when given, else the one already kept.
void writeStamp(Database& db, const char* kind, const std::string& keyBlob, const std::string& stamp,
                const std::string& members, std::optional<std::int64_t> queued, std::optional<std::int64_t> life) {
    const char* table = tableOfKind(kind);
    if (table) {
        std::optional<std::int64_t> movedQueued;
        {
            auto taken = db.prepared("DELETE FROM mirror_stamps WHERE kind = ? AND key = ? RETURNING queued");
            taken->bind(1, std::string_view(kind)).bind(2, keyBlob);
            if (taken->step()) movedQueued = optionalInteger(*taken, 0);  // the key is the table's: one row at most
        }
        auto update = db.prepared(std::string("UPDATE ") + table +
                                  " SET mirrorStamp = ?1, mirrorMembers = ?2, mirrorQueued = coalesce(?3, mirrorQueued, ?4), "
                                  "mirrorLife = coalesce(?6, mirrorLife, 1), mirrorDigest = NULL WHERE pk = (SELECT min(pk) FROM " + table +
                                  " WHERE uuid = ?5)");
        update->bind(1, stamp).bind(3, queued).bind(4, movedQueued).bind(5, keyBlob).bind(6, life);
        bindMembers(*update, 2, members).run();
        if (sqlite3_changes(db.handle()) > 0) return;
        if (!queued) queued = movedQueued;
    }
    auto statement = db.prepared("INSERT INTO mirror_stamps (kind, key, stamp, members, queued, life) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                                 "ON CONFLICT (kind, key) DO UPDATE SET stamp = ?3, members = ?4, "
                                 "queued = coalesce(?5, queued), gone = NULL, life = coalesce(?6, life)");
    statement->bind(1, std::string_view(kind)).bind(2, keyBlob).bind(3, stamp).bind(5, queued).bind(6, life);
    bindMembers(*statement, 4, members).run();
}

}  // namespace

std::optional<StampRow> storedStampRow(Database& db, const char* kind, const std::string& keyBlob) {
    auto kept = keptStampOf(db, kind, keyBlob);
    if (!kept) return std::nullopt;
    // The entry a stamp names stays named once pushed: whether it still waits is the outbox's.
    bool waiting = false;
    if (kept->queued) {
        auto entry = db.prepared("SELECT 1 FROM mirror_outbox WHERE id = ?");
        entry->bind(1, *kept->queued);
        waiting = entry->step();
    }
    return StampRow{std::move(kept->stamp), std::move(kept->members), kept->setAside, kept->life, waiting};
}

void storeStamp(Database& db, const char* kind, const std::string& keyBlob, const std::string& stamp,
                const std::string& members, std::optional<std::int64_t> life) {
    writeStamp(db, kind, keyBlob, stamp, members, std::nullopt, life);
}

namespace {

// Appends the record's new entry in place of its earlier one, if still there, and names it with
// the record's stamp (written anew when `stamp` is given).
// `madeAt`: this machine's wall clock when a change made here was queued.
void queueWithStamp(Database& db, const char* kind, const std::string& keyBlob, const std::optional<StampRow>& stamp,
                    std::optional<std::int64_t> madeAt) {
    const std::optional<KeptStamp> kept = keptStampOf(db, kind, keyBlob);
    // Removed only while it is still this record's: the pusher may have shipped it already.
    if (kept && kept->queued) {
        db.prepared("DELETE FROM mirror_outbox WHERE id = ?1 AND kind = ?2 AND key = ?3")
            ->bind(1, *kept->queued)
            .bind(2, std::string_view(kind))
            .bind(3, keyBlob)
            .run();
    }
    db.prepared("INSERT INTO mirror_outbox (kind, key, madeAt) VALUES (?, ?, ?)")
        ->bind(1, std::string_view(kind))
        .bind(2, keyBlob)
        .bind(3, madeAt)
        .run();
    const std::int64_t entry = sqlite3_last_insert_rowid(db.handle());
    if (stamp) {
        writeStamp(db, kind, keyBlob, stamp->stamp, stamp->members, entry, stamp->life);
    } else if (kept) {
        writeStamp(db, kind, keyBlob, kept->stamp, kept->members, entry, kept->life);
    }
}

}  // namespace

void queueInOutbox(Database& db, const char* kind, const std::string& keyBlob) {
    queueWithStamp(db, kind, keyBlob, std::nullopt, std::nullopt);
}

namespace {

// The life the record has after a change made here: a record without a row was deleted; a row
// not stamped since it was written was created (after its tombstone's deletion, when it had one);
// any other row was edited in the life it holds.
std::int64_t lifeAfterChange(const std::optional<KeptStamp>& kept, const RowLife& row) {
    if (!row.exists) return lifeDeletedAfter(kept ? kept->life : 0);
    if (row.life) return *row.life;
    const bool afterDeletion = kept && !kept->inRow;
    return lifeCreatedAfter(afterDeletion ? kept->life : 0, afterDeletion);
}

// A change of the whole record (written again after a deletion, deleted, or changed by another
// program) was made knowing the record as this device held it: that is its members' base, so
// that it is not taken for a concurrent change of each of them. Kept only where another device
// can see it; the life always.
StampRow stampOfChange(Database& db, const std::string& stamp, const char* kind, const std::string& keyBlob,
                       const std::vector<std::string>* changed, bool mirrored) {
    RowLife row;
    const std::optional<KeptStamp> kept = keptStampOf(db, kind, keyBlob, &row);
    const std::int64_t life = lifeAfterChange(kept, row);
    if (!kept || (!changed && !mirrored)) return {stamp, "", false, life};
    if (!changed) return {stamp, MemberStamps::whole(stamp, kept->stamp).text(), false, life};
    MemberStamps members = MemberStamps::read(kept->stamp, kept->members);
    members.raiseRecordStamp(stamp);
    for (const auto& member : *changed) members.change(member, stamp);
    return {stamp, members.text(), false, life};
}

}  // namespace

std::int64_t lifeCreatedAfter(std::int64_t before, bool afterDeletion) {
    if (!afterDeletion) return 1;
    if (before == 0) return 3;
    return before % 2 == 0 ? before + 1 : before + 2;  // an odd one: its deletion was not counted yet
}

std::int64_t lifeDeletedAfter(std::int64_t before) {
    if (before == 0) return 2;
    return before % 2 == 1 ? before + 1 : before;
}

void setTombstoneAside(Database& db, const char* kind, const std::string& keyBlob, std::int64_t day) {
    db.prepared("UPDATE mirror_stamps SET gone = ?3 WHERE kind = ?1 AND key = ?2")
        ->bind(1, std::string_view(kind))
        .bind(2, keyBlob)
        .bind(3, day)
        .run();
}

void forgetTombstonesAside(Database& db, std::int64_t today) {
    db.prepared("DELETE FROM mirror_stamps WHERE gone < ?")->bind(1, today - kTombstonesKeptAsideDays).run();
}

void recordLocalChange(Database& db, HybridClock& clock, bool outbox, const char* kind, const std::string& keyBlob,
                       const std::vector<std::string>* changed) {
    const StampRow stamp = stampOfChange(db, clock.tick().text(), kind, keyBlob, changed, outbox);
    if (outbox) {
        queueWithStamp(db, kind, keyBlob, stamp, clock.rawWallNow());
    } else {
        storeStamp(db, kind, keyBlob, stamp.stamp, stamp.members, stamp.life);
    }
}

}  // namespace norv
