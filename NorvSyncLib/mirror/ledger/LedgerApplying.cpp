// The ledger's applying face: the changes the puller brings, member by member where both sides
// have the record, and starting over with a server that does not share this store's history.

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"

#include "NorvSyncLib/mirror/ledger/Parking.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"
#include "NorvSyncLib/store/MirrorConflicts.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <algorithm>
#include <utility>
#include <climits>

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
    std::int64_t applied = 0;
    {
        std::lock_guard lock(mutex_);
        if (!changes.empty()) {
            port_.writeAndWait([&](Database& db) {
                applied = 0;
                const std::int64_t before = newestChangeIn(db);
                for (const auto& change : changes) applied += applyOne(db, change) ? 1 : 0;
                applied += applyAwaitingParent(db);
                setMirrorStateValue(db, "lastNumber", std::to_string(lastNumber));
                nameChangesSource(db, before, ChangeSource::device);
            });
            if (applied > 0 && port_.announce) port_.announce();
            if (std::exchange(queuedAgain_, false)) notifyQueued();
        }
        lastNumber_ = lastNumber;
    }
    retryParkedIfDue();
    return applied;
}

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
    const std::string keyBlob = rows::uuidBlob(*key);
    if (!change.deleted && kind->parent && !parentIsHere(db, *kind, keyBlob, change)) return false;
    auto local = storedStampRow(db, kind->name, keyBlob);
    if (!local) return applyWhole(db, *kind, *key, change);
    if (local->setAside && change.deleted && change.stamp == local->stamp) {
        storeStamp(db, kind->name, keyBlob, local->stamp, local->members);  // the server holds it again
        return false;
    }
    if (local->setAside && change.stamp <= local->stamp) {
        // A server that let go of the deletion offers the record again from before it (its
        // history went back, or a store put back from a backup sent it): the deletion goes again.
        queueInOutbox(db, kind->name, keyBlob);
        queuedAgain_ = true;
        return false;
    }
    // Every member here is at least as new as every member of the change.
    if (local->members.empty() && local->stamp >= change.stamp) return false;
    std::optional<std::string> localBody = change.deleted ? std::nullopt : kind->body(db, *key);
    if (!localBody || localBody->empty()) {
        // A deletion on either side, or a record here that cannot be read member by member: the
        // later change of the whole record wins. A deletion wins over the edits made before it.
        if (local->stamp >= change.stamp) return false;
        return applyWhole(db, *kind, *key, change);
    }
    return applyMerged(db, *kind, *key, *local, std::move(*localBody), change);
}

// A step can come before its session (a repair fetches in any order): it waits for it. One of a
// session deleted here goes with the session; its stamp is kept, so that this store and the
// server still agree on what they hold.
bool MirrorLedger::parentIsHere(Database& db, const MirroredKind& kind, const std::string& keyBlob, const MirrorChange& change) {
    const ParentState parent = kind.parent(db, change.body);
    if (parent == ParentState::coming) parking::park(db, parking::kAwaitingParent, {change, ""});
    if (parent == ParentState::gone) {
        auto local = storedStampRow(db, kind.name, keyBlob);
        if (!local || local->stamp < change.stamp) storeStamp(db, kind.name, keyBlob, change.stamp);
    }
    return parent == ParentState::here;
}

bool MirrorLedger::applyWhole(Database& db, const MirroredKind& kind, const Uuid& key, const MirrorChange& change) {
    const std::string keyBlob = rows::uuidBlob(key);
    if (change.deleted) {
        deleteMirrored(db, kind, keyBlob);
    } else if (!kind.apply(db, key, change.body)) {
        return false;
    } else {
        keepUnknownMembers(db, kind, keyBlob, change.body);
    }
    const MemberStamps members = MemberStamps::read(change.stamp, change.deleted ? "" : change.members);
    storeStamp(db, kind.name, keyBlob, change.stamp, members.text());
    return true;
}

// Member by member: what this store holds (with the members kept for a newer version) against
// the change; the values the change overwrote without knowing them are kept as conflicts.
bool MirrorLedger::applyMerged(Database& db, const MirroredKind& kind, const Uuid& key, const StampRow& local,
                               std::string localBody, const MirrorChange& change) {
    const std::string keyBlob = rows::uuidBlob(key);
    if (anyKeptMembers(db)) localBody = withKeptMembers(db, kind, keyBlob, std::move(localBody));
    const MemberStamps ours = MemberStamps::read(local.stamp, local.members);
    const MemberStamps theirs = MemberStamps::read(change.stamp, change.members);
    auto merged = mergeMembers(localBody, ours, change.body, theirs, kind.isData);
    if (!merged) return false;
    const bool wholeChange = merged->takesAllIncoming && change.stamp >= local.stamp;
    const MemberStamps& stamps = wholeChange ? theirs : merged->stamps;
    if (!merged->takesAnyIncoming) {
        // Nothing of the change is newer; only a later stamp of the record is taken.
        if (stamps.recordStamp() != local.stamp) storeStamp(db, kind.name, keyBlob, stamps.recordStamp(), stamps.text());
        return false;
    }
    const std::string& body = wholeChange ? change.body : merged->body;
    const std::int64_t loggedBefore = newestChangeIn(db);
    if (!kind.apply(db, key, body)) return false;
    if (!merged->conflicts.empty()) markConflicts(db, loggedBefore);
    keepUnknownMembers(db, kind, keyBlob, body);
    storeStamp(db, kind.name, keyBlob, stamps.recordStamp(), stamps.text());
    noteConflicts(db, kind.name, change.key, merged->conflicts, port_.clock->wallNow());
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
