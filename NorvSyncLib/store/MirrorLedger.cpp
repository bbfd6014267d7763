#include "NorvSyncLib/store/MirrorLedger.hpp"

#include "NorvSyncLib/store/Rows.hpp"

#include <cstring>

namespace norv {
namespace {

using sqlite::Database;

std::optional<std::string> stateValue(Database& db, const char* name) {
    auto query = db.prepared("SELECT value FROM mirror_state WHERE name = ?");
    query->bind(1, std::string_view(name));
    if (!query->step()) return std::nullopt;
    return query->text(0);
}

void setStateValue(Database& db, const char* name, const std::string& value) {
    db.prepared("INSERT INTO mirror_state (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = ?2")
        ->bind(1, std::string_view(name))
        .bind(2, value)
        .run();
}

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
    db.prepared("INSERT INTO mirror_outbox (kind, key) VALUES (?, ?)")->bind(1, std::string_view(kind)).bind(2, keyBlob).run();
}

const char* knownKind(const std::string& kind) {
    if (kind == kTransactionKind) return kTransactionKind;
    if (kind == kSessionKind) return kSessionKind;
    return nullptr;
}

void deleteRecord(Database& db, const char* kind, const std::string& keyBlob) {
    // Steps go with their session (the cascade).
    db.prepared(std::strcmp(kind, kTransactionKind) == 0 ? "DELETE FROM transactions WHERE uuid = ?" : "DELETE FROM sessions WHERE uuid = ?")
        ->bind(1, keyBlob)
        .run();
}

}  // namespace

std::string deviceIdOf(Database& db) { return stateValue(db, "device").value_or(""); }

std::optional<Stamp> savedClockOf(Database& db) {
    auto text = stateValue(db, "clock");
    return text ? Stamp::parse(*text) : std::nullopt;
}

void saveClock(Database& db, const Stamp& latest) { setStateValue(db, "clock", latest.text()); }

void recordLocalChange(Database& db, HybridClock& clock, bool outbox, const char* kind, const Uuid& key) {
    const std::string keyBlob = rows::uuidBlob(key);
    storeStamp(db, kind, keyBlob, clock.tick().text());
    if (outbox) queueInOutbox(db, kind, keyBlob);
}

void forgetMirror(Database& db) {
    db.execute("DELETE FROM mirror_outbox");
    db.execute("DELETE FROM mirror_state WHERE name IN ('server', 'lastNumber')");
}

MirrorLedger::MirrorLedger(const std::string& path, std::shared_ptr<HybridClock> clock, std::function<void()> applied)
    : db_(path), clock_(std::move(clock)), applied_(std::move(applied)) {
    db_.execute("PRAGMA synchronous = FULL");
    db_.execute("PRAGMA foreign_keys = ON");
    db_.execute("PRAGMA busy_timeout = 10000");
}

OutboxBatch MirrorLedger::oldest(size_t limit) {
    std::lock_guard lock(mutex_);
    sqlite::ScopedTransaction reading(db_, sqlite::ScopedTransaction::Kind::read);
    std::vector<std::pair<std::string, std::string>> queued;  // kind, key
    OutboxBatch batch;
    {
        auto query = db_.prepared("SELECT id, kind, key FROM mirror_outbox ORDER BY id LIMIT ?");
        query->bind(1, static_cast<std::int64_t>(limit));
        while (query->step()) {
            batch.lastId = query->integer(0);
            queued.emplace_back(query->text(1), query->blob(2));
        }
    }
    for (const auto& [kindText, keyBlob] : queued) {
        const char* kind = knownKind(kindText);
        auto stamp = kind && keyBlob.size() == 16 ? storedStamp(db_, kind, keyBlob) : std::nullopt;
        if (!stamp) continue;  // nothing to tell of it: it leaves the outbox with the rest
        const Uuid key = rows::uuidFrom(keyBlob);
        auto body = std::strcmp(kind, kTransactionKind) == 0 ? mirroredTransactionBody(db_, key)
                                                             : mirroredSessionBody(db_, key);
        batch.changes.push_back({kind, formatUuid(key), *stamp, !body, body.value_or(""), 0});
    }
    return batch;
}

std::int64_t MirrorLedger::lastNumber() {
    std::lock_guard lock(mutex_);
    if (!lastNumber_) {
        auto text = stateValue(db_, "lastNumber");
        lastNumber_ = text ? std::stoll(*text) : 0;
    }
    return *lastNumber_;
}

std::string MirrorLedger::device() {
    std::lock_guard lock(mutex_);
    return deviceIdOf(db_);
}

bool MirrorLedger::meetServer(const std::string& serverId) {
    std::lock_guard lock(mutex_);
    if (stateValue(db_, "server") == serverId) return false;
    sqlite::ScopedTransaction meeting(db_, sqlite::ScopedTransaction::Kind::write);
    queueEverything();  // what the outbox held already goes again, harmlessly
    setStateValue(db_, "server", serverId);
    setStateValue(db_, "lastNumber", "0");
    saveClock(db_, clock_->latest());
    meeting.commit();
    lastNumber_ = 0;
    return true;
}

// Every record with its stamp (records from before stamps were kept get one now), and every
// deletion this file remembers.
void MirrorLedger::queueEverything() {
    for (const char* kind : {kTransactionKind, kSessionKind}) {
        std::vector<std::string> unstamped;
        {
            auto query = db_.prepared(std::strcmp(kind, kTransactionKind) == 0
                ? "SELECT DISTINCT uuid FROM transactions t WHERE NOT EXISTS "
                  "(SELECT 1 FROM mirror_stamps WHERE kind = 'transaction' AND key = t.uuid)"
                : "SELECT DISTINCT uuid FROM sessions s WHERE NOT EXISTS "
                  "(SELECT 1 FROM mirror_stamps WHERE kind = 'session' AND key = s.uuid)");
            while (query->step()) unstamped.push_back(query->blob(0));
        }
        for (const auto& keyBlob : unstamped) storeStamp(db_, kind, keyBlob, clock_->tick().text());
    }
    db_.execute("INSERT INTO mirror_outbox (kind, key) SELECT kind, key FROM mirror_stamps");
}

void MirrorLedger::apply(const std::vector<MirrorChange>& changes, std::int64_t lastNumber) {
    std::lock_guard lock(mutex_);
    if (changes.empty()) {
        lastNumber_ = lastNumber;
        return;
    }
    sqlite::ScopedTransaction applying(db_, sqlite::ScopedTransaction::Kind::write);
    for (const auto& change : changes) applyOne(change);
    setStateValue(db_, "lastNumber", std::to_string(lastNumber));
    saveClock(db_, clock_->latest());
    applying.commit();
    lastNumber_ = lastNumber;
    if (applied_) applied_();
}

// A change that does not read (an unknown kind, a bad key, stamp or body: from a newer program,
// or damaged) is passed over; the rest of the batch goes on.
void MirrorLedger::applyOne(const MirrorChange& change) {
    const char* kind = knownKind(change.kind);
    auto stamp = Stamp::parse(change.stamp);
    auto key = parseUuid(change.key);
    if (!kind || !stamp || !key) return;
    clock_->observe(*stamp);
    const std::string keyBlob = rows::uuidBlob(*key);
    if (auto local = storedStamp(db_, kind, keyBlob); local && *local >= change.stamp) return;
    if (change.deleted) {
        deleteRecord(db_, kind, keyBlob);
    } else {
        const bool applied = std::strcmp(kind, kTransactionKind) == 0 ? applyMirroredTransaction(db_, *key, change.body)
                                                      : applyMirroredSession(db_, *key, change.body);
        if (!applied) return;
    }
    storeStamp(db_, kind, keyBlob, change.stamp);
}

}  // namespace norv
