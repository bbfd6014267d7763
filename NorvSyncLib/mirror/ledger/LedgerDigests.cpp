// The ledger's digests face: what the store holds, as verification compares it with the server,
// and the repairs that only the ledger can make (records the server is done with).

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"

#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Rows.hpp"

namespace norv {
namespace {

using sqlite::Database;

// Calls onRecord(kind, key blob, stamp) for every stamped record: those whose rows hold their
// stamps, then those kept in mirror_stamps. A record's stamp is in one place only. Tombstones kept
// aside are not compared with the server: it let go of them.
template <class OnRecord>
void forEachStampedKey(Database& db, OnRecord onRecord) {
    for (const auto& kind : mirroredKinds()) {
        auto rows = db.prepared(std::string("SELECT uuid, mirrorStamp FROM ") + kind.table + " WHERE mirrorStamp IS NOT NULL");
        while (rows->step()) onRecord(std::string(kind.name), rows->blob(0), rows->text(1));
    }
    auto kept = db.prepared("SELECT kind, key, stamp FROM mirror_stamps WHERE gone IS NULL");
    while (kept->step()) onRecord(kept->text(0), kept->blob(1), kept->text(2));
}

// Calls onRecord(kind, key text, stamp) for every stamped record.
template <class OnRecord>
void forEachStamp(Database& db, OnRecord onRecord) {
    forEachStampedKey(db, [&](const std::string& kind, const std::string& keyBlob, const std::string& stamp) {
        if (keyBlob.size() == 16) onRecord(kind, formatUuid(rows::uuidFrom(keyBlob)), stamp);
    });
}

// The records waiting in the outbox, with the stamps they would be pushed with.
std::vector<KeyStamp> waitingInOutbox(Database& db) {
    std::vector<KeyStamp> waiting;
    auto query = db.prepared("SELECT kind, key FROM mirror_outbox");
    while (query->step()) {
        const std::string kind = query->text(0), keyBlob = query->blob(1);
        const MirroredKind* known = mirroredKind(kind);
        auto stamp = known && keyBlob.size() == 16 ? storedStampRow(db, known->name, keyBlob) : std::nullopt;
        if (stamp) waiting.push_back({kind, formatUuid(rows::uuidFrom(keyBlob)), stamp->stamp});
    }
    return waiting;
}

void addTo(Digest& digest, const std::string& kind, const std::string& key, const std::string& stamp, int sign) {
    const DigestPlace place = digestPlace(kind, key, stamp);
    digest[place.bucket].count += sign;
    digest[place.bucket].sum += sign * static_cast<__int128>(place.hash);
}

bool recordExists(Database& db, const MirroredKind& kind, const std::string& keyBlob) {
    auto query = db.prepared(std::string("SELECT 1 FROM ") + kind.table + " WHERE uuid = ?");
    query->bind(1, keyBlob);
    return query->step();
}

}  // namespace

std::optional<RestingDigest> MirrorLedger::digestAtRest(std::int64_t mostWaiting) {
    auto db = port_.readers->borrow();
    sqlite::ScopedTransaction reading(*db, sqlite::ScopedTransaction::Kind::read);
    if ((*db).queryInteger("SELECT pending FROM mirror_counts WHERE id = 1") > mostWaiting) return std::nullopt;
    RestingDigest resting;
    resting.waiting = waitingInOutbox(*db);
    forEachStamp(*db, [&](const std::string& kind, const std::string& key, const std::string& stamp) {
        addTo(resting.digest, kind, key, stamp, +1);
    });
    for (const auto& record : resting.waiting) addTo(resting.digest, record.kind, record.key, record.stamp, -1);
    return resting;
}

BucketStamps MirrorLedger::stampsIn(const std::set<int>& buckets) {
    BucketStamps found;
    auto db = port_.readers->borrow();
    sqlite::ScopedTransaction reading(*db, sqlite::ScopedTransaction::Kind::read);
    std::set<std::pair<std::string, std::string>> waiting;
    {
        auto query = (*db).prepared("SELECT kind, key FROM mirror_outbox");
        while (query->step()) waiting.emplace(query->text(0), query->blob(1));
    }
    forEachStampedKey(*db, [&](const std::string& kind, const std::string& keyBlob, const std::string& stamp) {
        if (keyBlob.size() != 16) return;
        KeyStamp record{kind, formatUuid(rows::uuidFrom(keyBlob)), stamp};
        if (!buckets.count(digestPlace(record.kind, record.key, record.stamp).bucket)) return;
        const MirroredKind* known = mirroredKind(kind);
        record.deleted = known && !recordExists(*db, *known, keyBlob);
        (waiting.count({kind, keyBlob}) ? found.waiting : found.atRest).push_back(std::move(record));
    });
    return found;
}

// A record still here was deleted elsewhere at a time nobody knows any more: its tombstone takes a
// stamp of now, later than the record's, so that it wins over the record wherever it goes again.
ForgottenRecords MirrorLedger::forgetGone(const std::vector<KeyStamp>& records) {
    ForgottenRecords forgotten;
    const std::int64_t today = port_.clock->wallNow() / (24 * 3600 * 1000);
    port_.writeAndWait([&](Database& db) {
        forgotten = {};
        const std::int64_t before = newestChangeIn(db);
        for (const auto& record : records) {
            const MirroredKind* kind = mirroredKind(record.kind);
            auto key = parseUuid(record.key);
            if (!kind || !key) continue;
            const std::string keyBlob = rows::uuidBlob(*key);
            if (recordExists(db, *kind, keyBlob)) {
                deleteMirrored(db, *kind, keyBlob);
                storeStamp(db, kind->name, keyBlob, port_.clock->tick().text());
                ++forgotten.deleted;
            } else {
                ++forgotten.tombstones;
            }
            setTombstoneAside(db, kind->name, keyBlob, today);
        }
        forgetTombstonesAside(db, today);
        nameChangesSource(db, before, ChangeSource::device);
    });
    if (forgotten.deleted > 0 && port_.announce) port_.announce();
    return forgotten;
}

void MirrorLedger::noteMissedDeletions(bool missed) {
    port_.writeAndWait([missed](Database& db) {
        if (missed) {
            setMirrorStateValue(db, "missedDeletions", "1");
        } else {
            db.execute("DELETE FROM mirror_state WHERE name = 'missedDeletions'");
        }
    });
}

bool MirrorLedger::missedDeletions() {
    auto db = port_.readers->borrow();
    return mirrorStateValue(*db, "missedDeletions").has_value();
}

}  // namespace norv
