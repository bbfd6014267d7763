// The ledger's outbox face: what the pusher ships, and queueing records for the server again.

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"

#include "NorvSyncLib/mirror/ledger/Parking.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <algorithm>
#include <climits>

namespace norv {
namespace {

using sqlite::Database;

// Rows per writer job when a whole store is queued: each job holds client writes up for a few
// milliseconds only.
constexpr std::int64_t kQueueChunk = 2000;

// Any row id may be stored, 0 and below too (another program may choose them): chunks of rows
// by id start from the smallest there can be.
constexpr std::int64_t kFirstRowId = INT64_MIN;

// Where the chunk after one that ended at row `last` starts; nothing past the largest id.
std::optional<std::int64_t> rowAfter(std::int64_t last) {
    if (last == INT64_MAX) return std::nullopt;
    return last + 1;
}

// Stamps the records of `kind` that have none (written before stamps were kept, or by another
// program) from row `fromPk` on, one chunk; where the next chunk starts, or nothing at the end.
std::optional<std::int64_t> stampUnstamped(Database& db, HybridClock& clock, const MirroredKind& kind, std::int64_t fromPk) {
    auto query = db.prepared(std::string("SELECT pk, uuid FROM ") + kind.table + " WHERE pk >= ? ORDER BY pk LIMIT ?");
    query->bind(1, fromPk).bind(2, kQueueChunk);
    std::vector<std::pair<std::int64_t, std::string>> found;
    while (query->step()) found.emplace_back(query->integer(0), query->blob(1));
    for (const auto& [pk, keyBlob] : found) {
        if (!storedStampRow(db, kind.name, keyBlob)) storeStamp(db, kind.name, keyBlob, clock.tick().text());
    }
    if (found.size() < static_cast<size_t>(kQueueChunk)) return std::nullopt;
    return rowAfter(found.back().first);
}

// How far queueing a whole store has come: kind by kind (sessions before their steps), each
// kind's rows that hold their stamps by row id, then its stamps kept in mirror_stamps by key.
struct QueueCursor {
    size_t kind = 0;
    bool kept = false;
    std::int64_t fromPk = kFirstRowId;
    std::string afterKey;
};

// The keys of one chunk of the rows of `kind` that hold their stamps, from `at` on; moves `at`.
std::vector<std::string> stampedRowsFrom(Database& db, const MirroredKind& kind, QueueCursor& at, bool& moreLeft) {
    auto query = db.prepared(std::string("SELECT pk, uuid FROM ") + kind.table +
                             " WHERE pk >= ? AND mirrorStamp IS NOT NULL ORDER BY pk LIMIT ?");
    query->bind(1, at.fromPk).bind(2, kQueueChunk);
    std::vector<std::string> keys;
    std::int64_t last = at.fromPk;
    while (query->step()) {
        last = query->integer(0);
        keys.push_back(query->blob(1));
    }
    const auto next = keys.size() == static_cast<size_t>(kQueueChunk) ? rowAfter(last) : std::nullopt;
    moreLeft = next.has_value();
    if (next) at.fromPk = *next;
    return keys;
}

// The keys of one chunk of the stamps of `kind` kept in mirror_stamps, from `at` on; moves `at`.
std::vector<std::string> keptStampsFrom(Database& db, const MirroredKind& kind, QueueCursor& at, bool& moreLeft) {
    auto query = db.prepared("SELECT key FROM mirror_stamps WHERE kind = ? AND key > ? ORDER BY key LIMIT ?");
    query->bind(1, std::string_view(kind.name)).bind(2, at.afterKey).bind(3, kQueueChunk);
    std::vector<std::string> keys;
    while (query->step()) keys.push_back(query->blob(0));
    if (!keys.empty()) at.afterKey = keys.back();
    moreLeft = keys.size() == static_cast<size_t>(kQueueChunk);
    return keys;
}

// Queues one chunk of stamped records from `at` on; where the next chunk starts, or nothing at the end.
std::optional<QueueCursor> queueStamped(Database& db, QueueCursor at) {
    const auto kinds = mirroredKinds();
    if (at.kind >= kinds.size()) return std::nullopt;
    const MirroredKind& kind = kinds[at.kind];
    bool moreLeft = false;
    const std::vector<std::string> keys = at.kept ? keptStampsFrom(db, kind, at, moreLeft) : stampedRowsFrom(db, kind, at, moreLeft);
    for (const auto& keyBlob : keys) queueInOutbox(db, kind.name, keyBlob);
    if (!moreLeft) at = at.kept ? QueueCursor{at.kind + 1} : QueueCursor{at.kind, true};
    return at;
}

}  // namespace

OutboxBatch MirrorLedger::oldest(size_t limit) {
    auto db = port_.readers->borrow();
    sqlite::ScopedTransaction reading(*db, sqlite::ScopedTransaction::Kind::read);
    std::vector<std::pair<std::string, std::string>> queued;  // kind, key
    OutboxBatch batch;
    {
        auto query = (*db).prepared("SELECT id, kind, key FROM mirror_outbox ORDER BY id LIMIT ?");
        query->bind(1, static_cast<std::int64_t>(limit));
        while (query->step()) {
            batch.lastId = query->integer(0);
            queued.emplace_back(query->text(1), query->blob(2));
        }
    }
    const bool keptMembers = !queued.empty() && anyKeptMembers(*db);
    for (const auto& [kindText, keyBlob] : queued) {
        const MirroredKind* kind = mirroredKind(kindText);
        auto stamp = kind && keyBlob.size() == 16 ? storedStampRow(*db, kind->name, keyBlob) : std::nullopt;
        if (!stamp) continue;  // nothing to tell of it: it leaves the outbox with the rest
        const Uuid key = rows::uuidFrom(keyBlob);
        auto body = kind->body(*db, key);
        if (keptMembers && body && !body->empty()) body = withKeptMembers(*db, *kind, keyBlob, std::move(*body));
        MirrorChange change{kind->name, formatUuid(key), stamp->stamp, !body, body.value_or(""), 0,
                            body ? stamp->members : "", stamp->life};
        if (body && body->empty()) {
            batch.unencodable.push_back({std::move(change), "it cannot be encoded (a number that is not finite?)"});
        } else {
            batch.changes.push_back(std::move(change));
        }
    }
    return batch;
}

void MirrorLedger::finishPush(const OutboxBatch& batch, const std::vector<ParkedChange>& refused) {
    port_.writeAndWait([&](Database& db) {
        if (parking::anyParked(db, parking::kOutgoing)) {
            for (const auto& change : batch.changes) parking::unpark(db, parking::kOutgoing, change.kind, change.key);
        }
        // The server merged each record pushed with what it held, a row parked here for a stamp
        // far ahead included (set back first): that one is done with.
        if (parking::anyParked(db, parking::kIncoming)) {
            for (const auto& change : batch.changes) {
                const bool wasRefused = std::any_of(refused.begin(), refused.end(), [&](const ParkedChange& parked) {
                    return parked.change.kind == change.kind && parked.change.key == change.key;
                });
                if (!wasRefused) parking::unpark(db, parking::kIncoming, change.kind, change.key);
            }
        }
        for (const auto& parked : refused) parking::park(db, parking::kOutgoing, parked);
        for (const auto& parked : batch.unencodable) parking::park(db, parking::kOutgoing, parked);
        db.prepared("DELETE FROM mirror_outbox WHERE id <= ?")->bind(1, batch.lastId).run();
    });
}

void MirrorLedger::setOnQueued(std::function<void()> onQueued) {
    {
        std::lock_guard lock(queuedMutex_);
        onQueued_ = onQueued;
    }
    port_.onQueued(std::move(onQueued));
}

void MirrorLedger::notifyQueued() {
    std::lock_guard lock(queuedMutex_);
    if (onQueued_) onQueued_();
}

std::int64_t MirrorLedger::pending() {
    auto db = port_.readers->borrow();
    return (*db).queryInteger("SELECT pending FROM mirror_counts WHERE id = 1");
}

// Every record with its stamp (records without one get one now), and every deletion this file
// remembers, in chunks beside client writes.
void MirrorLedger::queueEverything() {
    for (const auto& kind : mirroredKinds()) {
        std::optional<std::int64_t> from = kFirstRowId;
        while (from) port_.writeAndWait([&](Database& db) { from = stampUnstamped(db, *port_.clock, kind, *from); });
    }
    std::optional<QueueCursor> at = QueueCursor{};
    while (at) {
        port_.writeAndWait([&](Database& db) { at = queueStamped(db, *at); });
        notifyQueued();
    }
}

void MirrorLedger::queueForPush(const std::vector<KeyStamp>& records) {
    for (size_t first = 0; first < records.size(); first += kQueueChunk) {
        port_.writeAndWait([&](Database& db) {
            const size_t end = std::min(records.size(), first + static_cast<size_t>(kQueueChunk));
            for (size_t i = first; i < end; ++i) {
                const MirroredKind* kind = mirroredKind(records[i].kind);
                auto key = parseUuid(records[i].key);
                if (kind && key) queueInOutbox(db, kind->name, rows::uuidBlob(*key));
            }
        });
        notifyQueued();
    }
}

}  // namespace norv
