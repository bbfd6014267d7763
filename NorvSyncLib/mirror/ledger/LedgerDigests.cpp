// The ledger's digests face: what the store holds, as verification compares it with the server,
// and the repairs that only the ledger can make (records the server is done with).

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"

#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <algorithm>
#include <cstring>

namespace norv {

// A digest computed for a row whose own was not kept for its stamp, to keep there.
struct FreshDigest {
    const char* table;
    std::string keyBlob, stamp, digest;
};

namespace {

using sqlite::Database;

// (kind, key blob) of records to pass over.
using RecordKeys = std::set<std::pair<std::string, std::string>>;

// The records waiting in the outbox, listed and as keys to pass over, in one reading.
struct Waiting {
    std::vector<KeyStamp> records;
    RecordKeys keys;
};

Waiting waitingInOutbox(Database& db) {
    Waiting waiting;
    auto query = db.prepared("SELECT kind, key FROM mirror_outbox");
    while (query->step()) {
        const std::string kind = query->text(0), keyBlob = query->blob(1);
        if (keyBlob.size() == 16) waiting.records.push_back({kind, formatUuid(rows::uuidFrom(keyBlob))});
        waiting.keys.emplace(kind, keyBlob);
    }
    return waiting;
}

int columnCount(const char* columns) { return 1 + static_cast<int>(std::count(columns, columns + std::strlen(columns), ',')); }

// "digest stamp": a row's digest is kept for the stamp it is of (mirrorDigest).
std::string keptDigest(const std::string& digest, const std::string& stamp) { return digest + " " + stamp; }

// Calls onRecord(record) for every stamped record but those of `skip`, with its digest: the
// records whose rows hold their stamps, read kind by kind in one pass (a row's body is encoded
// only when its digest is not kept for its stamp; those computed go to `fresh`), then those whose
// stamps are kept in mirror_stamps (tombstones, and rows stamped before stamps moved into rows).
// A record's stamp is in one place only. Tombstones kept aside are not compared with the server:
// it let go of them.
template <class OnRecord>
void forEachRecord(Database& db, const RecordKeys& skip, std::vector<FreshDigest>& fresh, OnRecord onRecord) {
    const bool keptMembers = anyKeptMembers(db);
    const auto withKept = [&](const MirroredKind& kind, const std::string& keyBlob, std::string body) {
        return keptMembers && !body.empty() ? withKeptMembers(db, kind, keyBlob, std::move(body)) : body;
    };
    for (const auto& kind : mirroredKinds()) {
        const int at = columnCount(kind.columns);
        auto rows = db.prepared(std::string("SELECT ") + kind.columns + ", uuid, mirrorStamp, coalesce(mirrorMembers, ''), "
                                "coalesce(mirrorLife, 1), coalesce(mirrorDigest, '') FROM " + kind.table +
                                " WHERE mirrorStamp IS NOT NULL");
        while (rows->step()) {
            const std::string keyBlob = rows->blob(at);
            if (keyBlob.size() != 16 || skip.count({kind.name, keyBlob})) continue;
            const std::string key = formatUuid(rows::uuidFrom(keyBlob)), stamp = rows->text(at + 1), kept = rows->text(at + 4);
            std::string digest;
            if (kept.size() > 33 && std::string_view(kept).substr(33) == stamp) {
                digest = kept.substr(0, 32);
            } else {
                const std::string body = withKept(kind, keyBlob, kind.bodyOfRow(db, *rows));
                digest = recordDigest({kind.name, key, stamp, rows->integer(at + 3), false, body, rows->text(at + 2)});
                fresh.push_back({kind.table, keyBlob, stamp, digest});
            }
            onRecord(KeyStamp{kind.name, key, stamp, false, std::move(digest)});
        }
    }
    auto kept = db.prepared("SELECT kind, key, stamp, coalesce(members, ''), coalesce(life, 0) FROM mirror_stamps WHERE gone IS NULL");
    while (kept->step()) {
        const MirroredKind* kind = mirroredKind(kept->text(0));
        const std::string keyBlob = kept->blob(1);
        if (!kind || keyBlob.size() != 16 || skip.count({kind->name, keyBlob})) continue;
        const Uuid uuid = rows::uuidFrom(keyBlob);
        const std::string key = formatUuid(uuid), stamp = kept->text(2), members = kept->text(3);
        const std::optional<std::string> body = kind->body(db, uuid);
        const std::string held = body ? withKept(*kind, keyBlob, *body) : std::string();
        onRecord(KeyStamp{kind->name, key, stamp, !body,
                          recordDigest({kind->name, key, stamp, kept->integer(4), !body, held, members})});
    }
}

void addTo(Digest& digest, const std::string& recordDigest) {
    const DigestPlace place = digestPlace(recordDigest);
    digest[place.bucket].count += 1;
    digest[place.bucket].sum += static_cast<__int128>(place.hash);
}

bool recordExists(Database& db, const MirroredKind& kind, const std::string& keyBlob) {
    auto query = db.prepared(std::string("SELECT 1 FROM ") + kind.table + " WHERE uuid = ?");
    query->bind(1, keyBlob);
    return query->step();
}

}  // namespace

std::optional<RestingDigest> MirrorLedger::digestAtRest(std::int64_t mostWaiting) {
    RestingDigest resting;
    std::vector<FreshDigest> fresh;
    {
        auto db = port_.readers->borrow();
        sqlite::ScopedTransaction reading(*db, sqlite::ScopedTransaction::Kind::read);
        if ((*db).queryInteger("SELECT pending FROM mirror_counts WHERE id = 1") > mostWaiting) return std::nullopt;
        Waiting waiting = waitingInOutbox(*db);
        forEachRecord(*db, waiting.keys, fresh, [&](const KeyStamp& record) { addTo(resting.digest, record.digest); });
        resting.waiting = std::move(waiting.records);
    }
    keepDigests(fresh);
    return resting;
}

BucketStamps MirrorLedger::stampsIn(const std::set<int>& buckets) {
    BucketStamps found;
    std::vector<FreshDigest> fresh;
    {
        auto db = port_.readers->borrow();
        sqlite::ScopedTransaction reading(*db, sqlite::ScopedTransaction::Kind::read);
        Waiting waiting = waitingInOutbox(*db);
        forEachRecord(*db, waiting.keys, fresh, [&](KeyStamp&& record) {
            if (buckets.count(digestPlace(record.digest).bucket)) found.atRest.push_back(std::move(record));
        });
        found.waiting = std::move(waiting.records);
    }
    keepDigests(fresh);
    return found;
}

// In chunks, each a short job of the writer; a row whose stamp changed since keeps nothing.
void MirrorLedger::keepDigests(const std::vector<FreshDigest>& fresh) {
    constexpr size_t kChunk = 5000;
    for (size_t first = 0; first < fresh.size(); first += kChunk) {
        port_.writeAndWait([&](Database& db) {
            for (size_t i = first; i < std::min(fresh.size(), first + kChunk); ++i) {
                const FreshDigest& row = fresh[i];
                db.prepared(std::string("UPDATE ") + row.table + " SET mirrorDigest = ?1 WHERE uuid = ?2 AND mirrorStamp = ?3")
                    ->bind(1, keptDigest(row.digest, row.stamp))
                    .bind(2, row.keyBlob)
                    .bind(3, row.stamp)
                    .run();
            }
        });
    }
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
