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

void queueInOutbox(Database& db, const char* kind, const std::string& keyBlob) {
    db.prepared("INSERT INTO mirror_outbox (kind, key, seq) VALUES (?1, ?2, "
                "(SELECT ifnull(max(seq), 0) + 1 FROM mirror_outbox)) ON CONFLICT (kind, key) DO UPDATE SET seq = excluded.seq")
        ->bind(1, std::string_view(kind))
        .bind(2, keyBlob)
        .run();
}

void recordLocalChange(Database& db, HybridClock& clock, bool outbox, const char* kind, const std::string& keyBlob) {
    storeStamp(db, kind, keyBlob, clock.tick().text());
    if (outbox) queueInOutbox(db, kind, keyBlob);
}

}  // namespace norv
