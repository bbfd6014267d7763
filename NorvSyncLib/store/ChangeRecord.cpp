#include "NorvSyncLib/store/ChangeRecord.hpp"

#include "NorvSyncLib/store/MemberMerge.hpp"

namespace norv {

using sqlite::Database;

std::optional<StampRow> storedStampRow(Database& db, const char* kind, const std::string& keyBlob) {
    auto query = db.prepared("SELECT stamp, coalesce(members, '') FROM mirror_stamps WHERE kind = ? AND key = ?");
    query->bind(1, std::string_view(kind)).bind(2, keyBlob);
    if (!query->step()) return std::nullopt;
    return StampRow{query->text(0), query->text(1)};
}

namespace {

// NULL for members all at the record's stamp: the common case costs no bytes.
sqlite::Statement& bindMembers(sqlite::Statement& statement, int index, const std::string& members) {
    if (members.empty()) return statement.bindNull(index);
    return statement.bind(index, members);
}

}  // namespace

void storeStamp(Database& db, const char* kind, const std::string& keyBlob, const std::string& stamp,
                const std::string& members) {
    auto statement = db.prepared("INSERT INTO mirror_stamps (kind, key, stamp, members) VALUES (?1, ?2, ?3, ?4) "
                                 "ON CONFLICT (kind, key) DO UPDATE SET stamp = ?3, members = ?4");
    statement->bind(1, std::string_view(kind)).bind(2, keyBlob).bind(3, stamp);
    bindMembers(*statement, 4, members).run();
}

namespace {

// Appends the record's new entry in place of its earlier one, if still there, and names it in the
// stamp row (written with `stamp` when one is given).
void queueWithStamp(Database& db, const char* kind, const std::string& keyBlob, const std::optional<StampRow>& stamp) {
    // Removed only while it is still this record's: the pusher may have shipped it already.
    db.prepared("DELETE FROM mirror_outbox WHERE id = (SELECT queued FROM mirror_stamps WHERE kind = ?1 AND key = ?2) "
                "AND kind = ?1 AND key = ?2")
        ->bind(1, std::string_view(kind))
        .bind(2, keyBlob)
        .run();
    db.prepared("INSERT INTO mirror_outbox (kind, key) VALUES (?, ?)")->bind(1, std::string_view(kind)).bind(2, keyBlob).run();
    const std::int64_t entry = sqlite3_last_insert_rowid(db.handle());
    if (stamp) {
        auto statement = db.prepared("INSERT INTO mirror_stamps (kind, key, stamp, queued, members) VALUES (?1, ?2, ?3, ?4, ?5) "
                                     "ON CONFLICT (kind, key) DO UPDATE SET stamp = ?3, queued = ?4, members = ?5");
        statement->bind(1, std::string_view(kind)).bind(2, keyBlob).bind(3, stamp->stamp).bind(4, entry);
        bindMembers(*statement, 5, stamp->members).run();
    } else {
        db.prepared("UPDATE mirror_stamps SET queued = ? WHERE kind = ? AND key = ?")
            ->bind(1, entry)
            .bind(2, std::string_view(kind))
            .bind(3, keyBlob)
            .run();
    }
}

}  // namespace

void queueInOutbox(Database& db, const char* kind, const std::string& keyBlob) {
    queueWithStamp(db, kind, keyBlob, std::nullopt);
}

namespace {

// A change of the whole record (written again after a deletion, deleted, or changed by another
// program) was made knowing the record as this device held it: that is its members' base, so
// that it is not taken for a concurrent change of each of them. Kept only where another device
// can see it.
StampRow stampOfChange(Database& db, const std::string& stamp, const char* kind, const std::string& keyBlob,
                       const std::vector<std::string>* changed, bool mirrored) {
    if (!changed && !mirrored) return {stamp, ""};
    auto row = storedStampRow(db, kind, keyBlob);
    if (!row) return {stamp, ""};
    if (!changed) return {stamp, MemberStamps::whole(stamp, row->stamp).text()};
    MemberStamps members = MemberStamps::read(row->stamp, row->members);
    members.raiseRecordStamp(stamp);
    for (const auto& member : *changed) members.change(member, stamp);
    return {stamp, members.text()};
}

}  // namespace

void recordLocalChange(Database& db, HybridClock& clock, bool outbox, const char* kind, const std::string& keyBlob,
                       const std::vector<std::string>* changed) {
    const StampRow stamp = stampOfChange(db, clock.tick().text(), kind, keyBlob, changed, outbox);
    if (outbox) {
        queueWithStamp(db, kind, keyBlob, stamp);
    } else {
        storeStamp(db, kind, keyBlob, stamp.stamp, stamp.members);
    }
}

}  // namespace norv
