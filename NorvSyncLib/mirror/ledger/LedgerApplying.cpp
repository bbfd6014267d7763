// The ledger's applying face: the changes the puller brings, each merged with the record here
// (RecordMerge.hpp), and starting over with a server that does not share this store's history.

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"

#include "NorvSyncLib/mirror/ledger/Parking.hpp"
#include "NorvSyncLib/mirror/ledger/RecordMerge.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"
#include "NorvSyncLib/store/MirrorConflicts.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <algorithm>
#include <climits>
#include <span>
#include <stdexcept>
#include <utility>

namespace norv {

using sqlite::Database;

std::optional<std::string> MirrorLedger::knownServer() {
    if (!server_) {
        auto db = port_.readers->borrow();
        server_ = mirrorStateValue(*db, "server");
    }
    return *server_;
}

std::int64_t MirrorLedger::lastNumber() {
    std::lock_guard lock(mutex_);
    if (!lastNumber_) {
        auto db = port_.readers->borrow();
        auto text = mirrorStateValue(*db, "lastNumber");
        lastNumber_ = text ? std::atoll(text->c_str()) : 0;
    }
    return *lastNumber_;
}

bool MirrorLedger::meetServer(const std::string& serverId, std::int64_t newestNumber) {
    const std::int64_t last = lastNumber();
    std::lock_guard lock(mutex_);
    if (knownServer() == serverId && newestNumber >= last) return false;
    startOver(serverId);
    return true;
}

// The server is named only once everything is queued: a stop half-way starts over again.
void MirrorLedger::startOver(const std::string& serverId) {
    port_.writeAndWait([](Database& db) { db.execute("DELETE FROM mirror_state WHERE name IN ('server', 'lastNumber')"); });
    server_ = std::optional<std::string>();
    lastNumber_ = 0;
    queueEverything();
    port_.writeAndWait([&](Database& db) {
        setMirrorStateValue(db, "server", serverId);
        setMirrorStateValue(db, "lastNumber", "0");
    });
    server_ = serverId;
}

std::int64_t MirrorLedger::apply(const std::vector<MirrorChange>& changes, std::int64_t lastNumber) {
    return applyBatch(changes, lastNumber).changed;
}

TakenRecords MirrorLedger::takeRepairs(const std::vector<MirrorChange>& changes) {
    return applyBatch(changes, std::nullopt);
}

namespace {

void forgetKeptDigests(Database& db, std::span<const MirrorChange> changes) {
    for (const auto& change : changes) {
        const MirroredKind* kind = mirroredKind(change.kind);
        auto key = parseUuid(change.key);
        if (!kind || !key) continue;
        db.prepared(std::string("UPDATE ") + kind->table + " SET mirrorDigest = NULL WHERE uuid = ?")->bind(1, rows::uuidBlob(*key)).run();
    }
}

}  // namespace

// A batch is applied in writes of kChangesPerWrite, queued together so that they share one
// commit: every statement of a write copies the pages it touches into the write's journal, and
// SQLite walks that journal from its start when the statement ends, so one write of a thousand
// changes costs the square of its size. The pull mark moves with the last write, and only when
// none before it failed: a batch stopped half-way is pulled again, and its changes merge into
// what they already made as nothing.
TakenRecords MirrorLedger::applyBatch(const std::vector<MirrorChange>& changes, std::optional<std::int64_t> lastNumber) {
    TakenRecords taken;
    {
        std::lock_guard lock(mutex_);
        if (changes.empty() && lastNumber) saveLastNumberNowAndThen(*lastNumber);
        if (!changes.empty()) {
            const size_t parts = (changes.size() + kChangesPerWrite - 1) / kChangesPerWrite;
            std::vector<TakenRecords> partsTaken(parts);
            bool partFailed = false;  // read and set on the writer's thread only
            std::vector<MirrorPort::WriteBody> writes;
            for (size_t part = 0; part < parts; ++part) {
                const size_t from = part * kChangesPerWrite;
                const std::span<const MirrorChange> some(changes.data() + from, std::min(kChangesPerWrite, changes.size() - from));
                writes.push_back([&, some, part, last = part + 1 == parts](Database& db) {
                    if (partFailed) throw std::runtime_error("an earlier part of the batch was not written");
                    try {
                        partsTaken[part] = applyPart(db, some, last, lastNumber);
                    } catch (...) {
                        partFailed = true;
                        throw;
                    }
                });
            }
            port_.writeAllAndWait(std::move(writes));
            for (const auto& one : partsTaken) {
                taken.changed += one.changed;
                taken.queued += one.queued;
            }
            if (taken.changed > 0 && port_.announce) port_.announce();
            if (std::exchange(queuedAgain_, false)) notifyQueued();
        }
        if (lastNumber) lastNumber_ = *lastNumber;
    }
    retryParkedIfDue();
    return taken;
}

// One write of a batch (pulled up to `lastNumber`, or repairs without one); the last write also
// takes what waited for its parent and saves the mark.
TakenRecords MirrorLedger::applyPart(Database& db, std::span<const MirrorChange> part, bool last,
                                     std::optional<std::int64_t> lastNumber) {
    TakenRecords taken;
    queuedByMerge_ = 0;
    // A record a verification found different is digested anew next time, whatever its merge
    // changes.
    if (!lastNumber) forgetKeptDigests(db, part);
    const std::int64_t before = newestChangeIn(db);
    for (const auto& change : part) taken.changed += applyOne(db, change) ? 1 : 0;
    if (last) taken.changed += applyAwaitingParent(db);
    if (last && lastNumber) {
        setMirrorStateValue(db, "lastNumber", std::to_string(*lastNumber));
        lastNumberSavedAt_ = std::chrono::steady_clock::now();
        savedLastNumber_ = *lastNumber;
    }
    nameChangesSource(db, before, ChangeSource::device);
    taken.queued = queuedByMerge_;
    return taken;
}

// A pull that brings nothing to apply (this device's own changes) moves the number in memory; the
// file learns it now and then, so that a backup knows how far its store had pulled.
void MirrorLedger::saveLastNumberNowAndThen(std::int64_t lastNumber) {
    const auto now = std::chrono::steady_clock::now();
    if (savedLastNumber_ == lastNumber || now - lastNumberSavedAt_ < kSaveLastNumberEvery) return;
    port_.writeAndWait([&](Database& db) { setMirrorStateValue(db, "lastNumber", std::to_string(lastNumber)); });
    lastNumberSavedAt_ = now;
    savedLastNumber_ = lastNumber;
}

namespace {

RecordState incomingState(const MirrorChange& change) {
    return {change.life, change.deleted, change.deleted ? std::string() : change.body,
            MemberStamps::read(change.stamp, change.deleted ? "" : change.members)};
}

// The record as this store holds it, with the members kept for a newer version.
RecordState localState(Database& db, const MirroredKind& kind, const Uuid& key, const StampRow& local) {
    RecordState here{local.life, true, "", MemberStamps::read(local.stamp, local.members)};
    if (auto body = kind.body(db, key)) {
        here.deleted = false;
        here.body = anyKeptMembers(db) && !body->empty() ? withKeptMembers(db, kind, rows::uuidBlob(key), std::move(*body))
                                                         : std::move(*body);
    }
    return here;
}

}  // namespace

// A change of a kind this version does not know is kept for a later one. A change that does not
// read (a bad key, stamp or body: damaged) is passed over; the rest of the batch goes on. True
// when it changed the store.
bool MirrorLedger::applyOne(Database& db, const MirrorChange& change) {
    const MirroredKind* kind = mirroredKind(change.kind);
    auto stamp = Stamp::parse(change.stamp);
    auto key = parseUuid(change.key);
    if (!stamp) return false;
    if (!kind) {
        parking::park(db, parking::kUnknownKind, {change, "its kind is not known to this version; kept until a version that knows it"});
        return false;
    }
    if (!key) return false;
    if (port_.clock->isFarAhead(*stamp)) {
        parking::park(db, parking::kIncoming, {change, ""});
        earliestParkedWall_ = std::min(earliestParkedWall_.value_or(INT64_MAX), stamp->wallMillis);
        return false;
    }
    port_.clock->observe(*stamp);
    // The server's later row of a record includes what an earlier one parked here for its stamp
    // held (the server set it back before merging): the parked one is done with.
    parking::unpark(db, parking::kIncoming, change.kind, change.key);
    const std::string keyBlob = rows::uuidBlob(*key);
    if (!change.deleted && kind->parent && !parentIsHere(db, *kind, keyBlob, change)) return false;
    const RecordState incoming = incomingState(change);
    auto local = storedStampRow(db, kind->name, keyBlob);
    if (!local) return writeMerged(db, *kind, *key, {.deleted = true}, {incoming, true, true, {}}, change.key);
    if (local->setAside && change.deleted && change.stamp == local->stamp) {
        storeStamp(db, kind->name, keyBlob, local->stamp, local->members, local->life);  // the server holds it again
        return false;
    }
    const RecordState here = localState(db, *kind, *key, *local);
    MergedState merged = mergeRecords(here, incoming, kind->isData);
    if (!merged.takesAllIncoming && !local->queued) {
        // The server lacks what this store holds of the record (a tombstone it let go of and is
        // offered the record from before again, a server put back from a dump, a difference a
        // verification found): it goes to the server, which merges it alike.
        queueInOutbox(db, kind->name, keyBlob);
        queuedAgain_ = true;
        ++queuedByMerge_;
    }
    if (!merged.takesAnyIncoming) {
        const RecordState& result = merged.state;
        if (result.stamps.text() != here.stamps.text() || result.stamps.recordStamp() != local->stamp || result.life != local->life) {
            storeStamp(db, kind->name, keyBlob, result.stamps.recordStamp(), result.stamps.text(), result.life);
        }
        return false;
    }
    return writeMerged(db, *kind, *key, here, merged, change.key);
}

// A step can come before its session (a repair fetches in any order): it waits for it. One of a
// session deleted here goes with the session; its stamp is kept, so that this store and the
// server still agree on what they hold.
bool MirrorLedger::parentIsHere(Database& db, const MirroredKind& kind, const std::string& keyBlob, const MirrorChange& change) {
    const ParentState parent = kind.parent(db, change.body);
    if (parent == ParentState::coming) parking::park(db, parking::kAwaitingParent, {change, ""});
    if (parent == ParentState::gone) {
        auto local = storedStampRow(db, kind.name, keyBlob);
        if (!local || local->stamp < change.stamp) storeStamp(db, kind.name, keyBlob, change.stamp, "", change.life);
    }
    return parent == ParentState::here;
}

// Makes the record here the merge's result: deleted, or written with the merged body (and the
// members kept for a newer version); the values the change overwrote without knowing them are
// kept as conflicts.
bool MirrorLedger::writeMerged(Database& db, const MirroredKind& kind, const Uuid& key, const RecordState& here,
                               const MergedState& merged, const std::string& keyText) {
    const std::string keyBlob = rows::uuidBlob(key);
    const RecordState& result = merged.state;
    const std::int64_t loggedBefore = newestChangeIn(db);
    if (result.deleted) {
        if (!here.deleted) deleteMirrored(db, kind, keyBlob);
    } else if (!kind.apply(db, key, result.body)) {
        return false;
    } else {
        keepUnknownMembers(db, kind, keyBlob, result.body);
    }
    if (!merged.conflicts.empty()) markConflicts(db, loggedBefore);
    storeStamp(db, kind.name, keyBlob, result.stamps.recordStamp(), result.deleted ? "" : result.stamps.text(), result.life);
    noteConflicts(db, kind.name, keyText, merged.conflicts, port_.clock->wallNow());
    return true;
}

std::int64_t MirrorLedger::applyAwaitingParent(Database& db) {
    std::int64_t applied = 0;
    for (const auto& change : parking::parkedIn(db, parking::kAwaitingParent)) {
        parking::unpark(db, parking::kAwaitingParent, change.kind, change.key);
        applied += applyOne(db, change) ? 1 : 0;  // parks again what still waits
    }
    return applied;
}

bool MirrorLedger::applyKeptKinds() {
    bool applied = false;
    port_.writeAndWait([&](Database& db) {
        std::vector<MirrorChange> kept = parking::parkedIn(db, parking::kUnknownKind);
        std::erase_if(kept, [](const MirrorChange& change) { return !mirroredKind(change.kind); });
        const std::int64_t before = newestChangeIn(db);
        applied = false;
        for (const auto& change : kept) {
            parking::unpark(db, parking::kUnknownKind, change.kind, change.key);
            applied = applyOne(db, change) || applied;
        }
        nameChangesSource(db, before, ChangeSource::device);
    });
    if (applied && port_.announce) port_.announce();
    if (std::exchange(queuedAgain_, false)) notifyQueued();
    return applied;
}

// Changes parked for a stamp far ahead go on once this clock has come within reach of them.
void MirrorLedger::retryParkedIfDue() {
    std::lock_guard lock(mutex_);
    if (!earliestParkedWall_) {
        auto db = port_.readers->borrow();
        earliestParkedWall_ = parking::earliestIncomingWall(*db).value_or(INT64_MAX);
    }
    if (*earliestParkedWall_ - port_.clock->wallNow() > HybridClock::kLargestSkewMillis) return;
    bool applied = false;
    port_.writeAndWait([&](Database& db) {
        const std::vector<MirrorChange> parked = parking::parkedIn(db, parking::kIncoming);
        earliestParkedWall_ = INT64_MAX;
        const std::int64_t before = newestChangeIn(db);
        for (const auto& change : parked) {
            parking::unpark(db, parking::kIncoming, change.kind, change.key);
            applied = applyOne(db, change) || applied;  // parks again what is still far ahead
        }
        applied = applyAwaitingParent(db) > 0 || applied;
        nameChangesSource(db, before, ChangeSource::device);
    });
    if (applied && port_.announce) port_.announce();
    if (std::exchange(queuedAgain_, false)) notifyQueued();
}

}  // namespace norv
