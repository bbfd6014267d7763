#include "NorvSyncLib/store/ChangeRecord.hpp"

namespace norv {

using sqlite::Database;

std::optional<std::string> storedStamp(Database& db, const char* kind, const std::string& keyBlob) {
    auto query = db.prepared("SELECT stamp FROM mirror_stamps WHERE kind = ? AND key = ?");
    query->bind(1, std::string_view(kind)).bind(2, keyBlob);
    if (!query->step()) return std::nullopt;
    return query->text(0);
}

void storeStamp(Database& db, const char* kind, const std::string& keyBlob, const std::string& stamp) {
    db.prepared("INSERT INTO mirror_stamps (kind, key, stamp) VALUES (?1, ?2, ?3) "
                "ON CONFLICT (kind, key) DO UPDATE SET stamp = ?3")
        ->bind(1, std::string_view(kind))
        .bind(2, keyBlob)
        .bind(3, stamp)
        .run();
}

namespace {

// Appends the record's new entry in place of its earlier one, if still there, and names it in the
// stamp row (written with `stamp` when one is given).
void queueWithStamp(Database& db, const char* kind, const std::string& keyBlob, const std::optional<std::string>& stamp) {
    // Removed only while it is still this record's: the pusher may have shipped it already.
    db.prepared("DELETE FROM mirror_outbox WHERE id = (SELECT queued FROM mirror_stamps WHERE kind = ?1 AND key = ?2) "
                "AND kind = ?1 AND key = ?2")
        ->bind(1, std::string_view(kind))
        .bind(2, keyBlob)
        .run();
    db.prepared("INSERT INTO mirror_outbox (kind, key) VALUES (?, ?)")->bind(1, std::string_view(kind)).bind(2, keyBlob).run();
    const std::int64_t entry = sqlite3_last_insert_rowid(db.handle());
    if (stamp) {
        db.prepared("INSERT INTO mirror_stamps (kind, key, stamp, queued) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT (kind, key) DO UPDATE SET stamp = ?3, queued = ?4")
            ->bind(1, std::string_view(kind))
            .bind(2, keyBlob)
            .bind(3, *stamp)
            .bind(4, entry)
            .run();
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

void recordLocalChange(Database& db, HybridClock& clock, bool outbox, const char* kind, const std::string& keyBlob) {
    if (outbox) {
        queueWithStamp(db, kind, keyBlob, clock.tick().text());
    } else {
        storeStamp(db, kind, keyBlob, clock.tick().text());
    }
}

}  // namespace norv
