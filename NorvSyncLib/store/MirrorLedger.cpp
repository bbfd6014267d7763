#include "NorvSyncLib/store/MirrorLedger.hpp"

#include "NorvSyncLib/store/ChangeLog.hpp"

#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"
#include "NorvSyncLib/store/MirrorConflicts.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <algorithm>
#include <climits>

namespace norv {
namespace {

using sqlite::Database;

// Rows per writer job when a whole store is queued: each job holds client writes up for a few
// milliseconds only.
constexpr std::int64_t kQueueChunk = 2000;

// These words are stored in the direction column, so rows already written depend on them. Some
// queries below also spell out 'in' and 'out' themselves.
constexpr const char* kIncoming = "in";
constexpr const char* kOutgoing = "out";
constexpr const char* kUnknownKind = "kind";
constexpr const char* kAwaitingParent = "parent";

// There is one row for each direction, kind and key. A change with an equal or later stamp
// replaces the row; an earlier one matches the conflict but fails the WHERE, so the row stays as
// it was.
void park(Database& db, const char* direction, const ParkedChange& parked) {
    db.prepared("INSERT INTO mirror_parked (direction, kind, key, stamp, deleted, body, note, members) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (direction, kind, key) DO UPDATE SET "
                "stamp = excluded.stamp, deleted = excluded.deleted, body = excluded.body, note = excluded.note, "
                "members = excluded.members WHERE excluded.stamp >= mirror_parked.stamp")
        ->bind(1, std::string_view(direction))
        .bind(2, parked.change.kind)
        .bind(3, parked.change.key)
        .bind(4, parked.change.stamp)
        .bind(5, std::int64_t{parked.change.deleted})
        .bind(6, parked.change.body)
        .bind(7, parked.note)
        .bind(8, parked.change.members)
        .run();
}

void unpark(Database& db, const char* direction, const std::string& kind, const std::string& key) {
    db.prepared("DELETE FROM mirror_parked WHERE direction = ? AND kind = ? AND key = ?")
        ->bind(1, std::string_view(direction))
        .bind(2, kind)
        .bind(3, key)
        .run();
}

// The changes parked in `direction`.
std::vector<MirrorChange> parkedIn(Database& db, const char* direction) {
    // The rows are gathered in full first, so callers can delete and insert parked rows while they
    // go through the list.
    std::vector<MirrorChange> parked;
    auto query = db.prepared("SELECT kind, key, stamp, deleted, body, members FROM mirror_parked WHERE direction = ?");
    query->bind(1, std::string_view(direction));
    while (query->step()) {
        parked.push_back({query->text(0), query->text(1), query->text(2), query->integer(3) != 0, query->text(4), 0, query->text(5)});
    }
    return parked;
}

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

// Queues one chunk of stamped records from `at` on; where the next chunk starts, or nothing at the end.
std::optional<QueueCursor> queueStamped(Database& db, QueueCursor at) {
    const auto kinds = mirroredKinds();
    if (at.kind >= kinds.size()) return std::nullopt;
    const MirroredKind& kind = kinds[at.kind];
    std::vector<std::string> keys;
    bool moreLeft = false;
    if (!at.kept) {
        auto query = db.prepared(std::string("SELECT pk, uuid FROM ") + kind.table +
                                 " WHERE pk >= ? AND mirrorStamp IS NOT NULL ORDER BY pk LIMIT ?");
        query->bind(1, at.fromPk).bind(2, kQueueChunk);
        std::int64_t last = at.fromPk;
        while (query->step()) {
            last = query->integer(0);
            keys.push_back(query->blob(1));
        }
        const auto next = keys.size() == static_cast<size_t>(kQueueChunk) ? rowAfter(last) : std::nullopt;
        moreLeft = next.has_value();
        if (next) at.fromPk = *next;
    } else {
        auto query = db.prepared("SELECT key FROM mirror_stamps WHERE kind = ? AND key > ? ORDER BY key LIMIT ?");
        query->bind(1, std::string_view(kind.name)).bind(2, at.afterKey).bind(3, kQueueChunk);
        while (query->step()) keys.push_back(query->blob(0));
        if (!keys.empty()) at.afterKey = keys.back();
        moreLeft = keys.size() == static_cast<size_t>(kQueueChunk);
    }
    for (const auto& keyBlob : keys) queueInOutbox(db, kind.name, keyBlob);
    if (!moreLeft) at = at.kept ? QueueCursor{at.kind + 1} : QueueCursor{at.kind, true};
    return at;
}

// Calls onRecord(kind, key blob, stamp) for every stamped record: those whose rows hold their
// stamps, then those kept in mirror_stamps. A record's stamp is in one place only.
template <class OnRecord>
void forEachStampedKey(Database& db, OnRecord onRecord) {
    for (const auto& kind : mirroredKinds()) {
        auto rows = db.prepared(std::string("SELECT uuid, mirrorStamp FROM ") + kind.table + " WHERE mirrorStamp IS NOT NULL");
        while (rows->step()) onRecord(std::string(kind.name), rows->blob(0), rows->text(1));
    }
    auto kept = db.prepared("SELECT kind, key, stamp FROM mirror_stamps");
    while (kept->step()) onRecord(kept->text(0), kept->blob(1), kept->text(2));
}

// Calls onRecord(kind, key text, stamp) for every stamped record.
template <class OnRecord>
void forEachStamp(Database& db, OnRecord onRecord) {
    forEachStampedKey(db, [&](const std::string& kind, const std::string& keyBlob, const std::string& stamp) {
        if (keyBlob.size() == 16) onRecord(kind, formatUuid(rows::uuidFrom(keyBlob)), stamp);
    });
}

// 47 hours gives "47 hours", 48 hours gives "2 days", and anything under an hour is raised to 1.
std::string aheadText(std::int64_t millis) {
    constexpr std::int64_t hour = 3600 * 1000, day = 24 * hour;
    if (millis >= 2 * day) return std::to_string(millis / day) + " days";
    return std::to_string(std::max<std::int64_t>(millis / hour, 1)) + " hours";
}

}  // namespace

MirrorLedger::MirrorLedger(std::shared_ptr<ReadConnections> readers, RunWrite write, std::shared_ptr<HybridClock> clock,
                           std::string device, std::function<void()> announce)
    : readers_(std::move(readers)), write_(std::move(write)), clock_(std::move(clock)), device_(std::move(device)),
      announce_(std::move(announce)) {}

// One read transaction covers the outbox, the stamps and the bodies, so a client write in between
// cannot pair a record's new body with its old stamp.
OutboxBatch MirrorLedger::oldest(size_t limit) {
    auto db = readers_->borrow();
    sqlite::ScopedTransaction reading(*db, sqlite::ScopedTransaction::Kind::read);
    std::vector<std::pair<std::string, std::string>> queued;  // kind, key
    OutboxBatch batch;
    {
        auto query = (*db).prepared("SELECT id, kind, key FROM mirror_outbox ORDER BY id LIMIT ?");
        query->bind(1, static_cast<std::int64_t>(limit));
        while (query->step()) {
            // Moves on for each row read, even one that is skipped below, so finishPush clears
            // those rows too and they cannot hold up the queue.
            batch.lastId = query->integer(0);
            queued.emplace_back(query->text(1), query->blob(2));
        }
    }
    // Asked once for the batch, which saves a lookup for each record when the store keeps no such
    // members.
    const bool keptMembers = !queued.empty() && anyKeptMembers(*db);
    for (const auto& [kindText, keyBlob] : queued) {
        const MirroredKind* kind = mirroredKind(kindText);
        auto stamp = kind && keyBlob.size() == 16 ? storedStampRow(*db, kind->name, keyBlob) : std::nullopt;
        if (!stamp) continue;  // nothing to tell of it: it leaves the outbox with the rest
        const Uuid key = rows::uuidFrom(keyBlob);
        // There are three outcomes: no value means the record is gone and is sent as a deletion,
        // an empty text means it exists but cannot be encoded, and anything else is its JSON.
        auto body = kind->body(*db, key);
        if (keptMembers && body && !body->empty()) body = withKeptMembers(*db, *kind, keyBlob, std::move(*body));
        MirrorChange change{kind->name, formatUuid(key), stamp->stamp, !body, body.value_or(""), 0,
                            body ? stamp->members : ""};
        if (body && body->empty()) {
            batch.unencodable.push_back({std::move(change), "it cannot be encoded (a number that is not finite?)"});
        } else {
            batch.changes.push_back(std::move(change));
        }
    }
    return batch;
}

// Old parked rows of the batch go first and refused changes are parked after that. In the other
// order, a refused change that is also in batch.changes would lose the row just written for it.
void MirrorLedger::finishPush(const OutboxBatch& batch, const std::vector<ParkedChange>& refused) {
    write_([&](Database& db) {
        const bool anyParked = db.queryInteger("SELECT EXISTS (SELECT 1 FROM mirror_parked WHERE direction = 'out')");
        if (anyParked) {
            for (const auto& change : batch.changes) unpark(db, kOutgoing, change.kind, change.key);
        }
        for (const auto& parked : refused) park(db, kOutgoing, parked);
        for (const auto& parked : batch.unencodable) park(db, kOutgoing, parked);
        // Rows with a greater id stay for a later batch. Refused and unencodable records leave the
        // outbox as well, since their parked rows now speak for them.
        db.prepared("DELETE FROM mirror_outbox WHERE id <= ?")->bind(1, batch.lastId).run();
    });
}

// notifyQueued calls the callback under the same lock, so once this returns, the previous callback
// is not running on another thread and will not be called again.
void MirrorLedger::setOnQueued(std::function<void()> onQueued) {
    std::lock_guard lock(queuedMutex_);
    onQueued_ = std::move(onQueued);
}

void MirrorLedger::notifyQueued() {
    std::lock_guard lock(queuedMutex_);
    if (onQueued_) onQueued_();
}

std::int64_t MirrorLedger::pending() {
    auto db = readers_->borrow();
    return (*db).queryInteger("SELECT pending FROM mirror_counts WHERE id = 1");
}

// server_ has two levels: unset means the store has not been asked yet, while set but empty means
// it was asked and no server is known.
std::optional<std::string> MirrorLedger::knownServer() {
    if (!server_) {
        auto db = readers_->borrow();
        server_ = mirrorStateValue(*db, "server");
    }
    return *server_;
}

// Takes mutex_ itself, which is why meetServer calls it before locking. A store with no number yet
// counts as 0.
std::int64_t MirrorLedger::lastNumber() {
    std::lock_guard lock(mutex_);
    if (!lastNumber_) {
        auto db = readers_->borrow();
        auto text = mirrorStateValue(*db, "lastNumber");
        lastNumber_ = text ? std::atoll(text->c_str()) : 0;
    }
    return *lastNumber_;
}

bool MirrorLedger::meetServer(const std::string& serverId, std::int64_t newestNumber) {
    const std::int64_t last = lastNumber();
    std::lock_guard lock(mutex_);
    // A known server whose newest number is below ours also causes a fresh start: with 120 taken
    // here and 90 newest there, its numbering no longer continues what this store has seen.
    if (knownServer() == serverId && newestNumber >= last) return false;
    startOver(serverId);
    return true;
}

// The server is named only once everything is queued: a stop half-way starts over again.
void MirrorLedger::startOver(const std::string& serverId) {
    // With no server stored, the comparison in meetServer fails for any id, and that is what makes
    // an interrupted run begin again.
    write_([](Database& db) { db.execute("DELETE FROM mirror_state WHERE name IN ('server', 'lastNumber')"); });
    server_ = std::optional<std::string>();
    lastNumber_ = 0;
    queueEverything();
    write_([&](Database& db) {
        setMirrorStateValue(db, "server", serverId);
        setMirrorStateValue(db, "lastNumber", "0");
    });
    server_ = serverId;
}

// Every record with its stamp (records without one get one now), and every deletion this file
// remembers, in chunks beside client writes.
void MirrorLedger::queueEverything() {
    for (const auto& kind : mirroredKinds()) {
        std::optional<std::int64_t> from = kFirstRowId;
        while (from) write_([&](Database& db) { from = stampUnstamped(db, *clock_, kind, *from); });
    }
    std::optional<QueueCursor> at = QueueCursor{};
    while (at) {
        write_([&](Database& db) { at = queueStamped(db, *at); });
        notifyQueued();
    }
}

std::int64_t MirrorLedger::apply(const std::vector<MirrorChange>& changes, std::int64_t lastNumber) {
    std::int64_t applied = 0;
    {
        std::lock_guard lock(mutex_);
        // An empty batch writes nothing: the new number is held in memory and reaches the store
        // with the next batch that has changes.
        if (!changes.empty()) {
            write_([&](Database& db) {
                // Set inside the job, so the count starts afresh if the job is run again.
                applied = 0;
                const std::int64_t before = newestChangeIn(db);
                for (const auto& change : changes) applied += applyOne(db, change) ? 1 : 0;
                // Comes after the whole batch, so a parent that arrived anywhere in it releases
                // the changes waiting for it, including those parked a moment ago.
                applied += applyAwaitingParent(db);
                setMirrorStateValue(db, "lastNumber", std::to_string(lastNumber));
                nameChangesSource(db, before, ChangeSource::device);
            });
            // The write is over by now, so whoever is told can already read the changes.
            if (applied > 0 && announce_) announce_();
        }
        lastNumber_ = lastNumber;
    }
    // Outside the block above because it locks mutex_ itself. It also runs after an empty batch,
    // which gives parked changes a chance when nothing new arrives.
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
    // Checked before the kind, since parking compares stamps and needs one that reads. The key is
    // checked after the kind, so a change of an unknown kind is kept even if its key does not read
    // here.
    if (!stamp) return false;
    if (!kind) {
        park(db, kUnknownKind, {change, "its kind is not known to this version; kept until a version that knows it"});
        return false;
    }
    if (!key) return false;
    // Returns before observe(), so a device whose clock runs far ahead does not pull this clock
    // along with it.
    if (clock_->isFarAhead(*stamp)) {
        park(db, kIncoming, {change, ""});
        earliestParkedWall_ = std::min(earliestParkedWall_.value_or(INT64_MAX), stamp->wallMillis);
        return false;
    }
    clock_->observe(*stamp);
    const std::string keyBlob = rows::uuidBlob(*key);
    // A deletion needs no parent and skips this test. Whatever the parent's state, nothing but a
    // parent that is here lets the change go on.
    if (!change.deleted && kind->parent && !parentIsHere(db, *kind, keyBlob, change)) return false;
    auto local = storedStampRow(db, kind->name, keyBlob);
    if (!local) return applyWhole(db, *kind, *key, change);
    // Every member here is at least as new as every member of the change.
    if (local->members.empty() && local->stamp >= change.stamp) return false;
    // A deletion leaves localBody unset on purpose: there is nothing to merge it with, so it takes
    // the whole-record path below.
    std::optional<std::string> localBody = change.deleted ? std::nullopt : kind->body(db, *key);
    if (!localBody || localBody->empty()) {
        // A deletion on either side, or a record here that cannot be read member by member: the
        // later change of the whole record wins. A deletion wins over the edits made before it.
        if (local->stamp >= change.stamp) return false;
        // Reached with a strictly later change. An equal stamp has returned above, so receiving
        // the same deletion twice does nothing the second time.
        return applyWhole(db, *kind, *key, change);
    }
    return applyMerged(db, *kind, *key, *local, std::move(*localBody), change);
}

// A step can come before its session (a repair fetches in any order): it waits for it. One of a
// session deleted here goes with the session; its stamp is kept, so that this store and the
// server still agree on what they hold.
bool MirrorLedger::parentIsHere(Database& db, const MirroredKind& kind, const std::string& keyBlob, const MirrorChange& change) {
    const ParentState parent = kind.parent(db, change.body);
    if (parent == ParentState::coming) park(db, kAwaitingParent, {change, ""});
    if (parent == ParentState::gone) {
        auto local = storedStampRow(db, kind.name, keyBlob);
        // The stamp is raised but not lowered. A stamp without a record counts as a deletion
        // elsewhere in the ledger: oldest would send it as one and stampsIn marks it deleted.
        if (!local || local->stamp < change.stamp) storeStamp(db, kind.name, keyBlob, change.stamp);
    }
    return parent == ParentState::here;
}

bool MirrorLedger::applyWhole(Database& db, const MirroredKind& kind, const Uuid& key, const MirrorChange& change) {
    const std::string keyBlob = rows::uuidBlob(key);
    if (change.deleted) {
        deleteMirrored(db, kind, keyBlob);
    } else if (!kind.apply(db, key, change.body)) {
        // A refused body leaves the stamp alone, so the store does not claim to hold a version
        // that it could not take.
        return false;
    } else {
        keepUnknownMembers(db, kind, keyBlob, change.body);
    }
    // A deletion has no members, so the record's stamp stands for all of it. Writing text()
    // instead of change.members also turns an unreadable members text into an empty one.
    const MemberStamps members = MemberStamps::read(change.stamp, change.deleted ? "" : change.members);
    storeStamp(db, kind.name, keyBlob, change.stamp, members.text());
    return true;
}

// Member by member: what this store holds (with the members kept for a newer version) against
// the change; the values the change overwrote without knowing them are kept as conflicts.
bool MirrorLedger::applyMerged(Database& db, const MirroredKind& kind, const Uuid& key, const StampRow& local,
                               std::string localBody, const MirrorChange& change) {
    const std::string keyBlob = rows::uuidBlob(key);
    // Members that this version does not know are put back before merging. Without them they would
    // look absent here, and absence counts as a value that can win by its stamp.
    if (anyKeptMembers(db)) localBody = withKeptMembers(db, kind, keyBlob, std::move(localBody));
    const MemberStamps ours = MemberStamps::read(local.stamp, local.members);
    const MemberStamps theirs = MemberStamps::read(change.stamp, change.members);
    auto merged = mergeMembers(localBody, ours, change.body, theirs, kind.isData);
    if (!merged) return false;
    // No member here is newer and the record's stamp would not go back, so the change's own body
    // and stamps are stored unaltered. When either test fails, for example with one newer member
    // here, the merged body and stamps are used.
    const bool wholeChange = merged->takesAllIncoming && change.stamp >= local.stamp;
    const MemberStamps& stamps = wholeChange ? theirs : merged->stamps;
    if (!merged->takesAnyIncoming) {
        // Nothing of the change is newer; only a later stamp of the record is taken.
        if (stamps.recordStamp() != local.stamp) storeStamp(db, kind.name, keyBlob, stamps.recordStamp(), stamps.text());
        return false;
    }
    const std::string& body = wholeChange ? change.body : merged->body;
    // Read before apply() adds its log entries, so markConflicts is given the point after which
    // they begin.
    const std::int64_t loggedBefore = newestChangeIn(db);
    // Returning here leaves stamps, kept members and conflicts as they were, in line with the
    // record that did not change.
    if (!kind.apply(db, key, body)) return false;
    if (!merged->conflicts.empty()) markConflicts(db, loggedBefore);
    // Given the chosen body and not the change's, so an unknown member that won on our side stays
    // kept.
    keepUnknownMembers(db, kind, keyBlob, body);
    storeStamp(db, kind.name, keyBlob, stamps.recordStamp(), stamps.text());
    noteConflicts(db, kind.name, change.key, merged->conflicts, clock_->wallNow());
    return true;
}

std::int64_t MirrorLedger::applyAwaitingParent(Database& db) {
    std::int64_t applied = 0;
    for (const auto& change : parkedIn(db, kAwaitingParent)) {
        // Removed before the attempt, because applyOne may park the change again and a later
        // delete would drop that new row. The list was read beforehand, so each change is tried
        // once and the loop ends.
        unpark(db, kAwaitingParent, change.kind, change.key);
        applied += applyOne(db, change) ? 1 : 0;  // parks again what still waits
    }
    return applied;
}

bool MirrorLedger::applyKeptKinds(Database& db) {
    std::vector<MirrorChange> kept = parkedIn(db, kUnknownKind);
    // Changes whose kind is still unknown are left out here and keep their rows untouched.
    std::erase_if(kept, [](const MirrorChange& change) { return !mirroredKind(change.kind); });
    const std::int64_t before = newestChangeIn(db);
    bool applied = false;
    for (const auto& change : kept) {
        unpark(db, kUnknownKind, change.kind, change.key);
        // applyOne stands first so that it runs for every change; with the operands swapped, the
        // first success would skip the rest, whose rows are already removed.
        applied = applyOne(db, change) || applied;
    }
    nameChangesSource(db, before, ChangeSource::device);
    return applied;
}

// Changes parked for a stamp far ahead go on once this clock has come within reach of them.
void MirrorLedger::retryParkedIfDue() {
    std::lock_guard lock(mutex_);
    // The earliest parked time is cached, so most calls can return below without asking the store.
    // INT64_MAX stands for nothing parked.
    if (!earliestParkedWall_) {
        auto db = readers_->borrow();
        auto query = (*db).prepared("SELECT min(stamp) FROM mirror_parked WHERE direction = 'in'");
        auto stamp = query->step() && !query->isNull(0) ? Stamp::parse(query->text(0)) : std::nullopt;
        earliestParkedWall_ = stamp ? stamp->wallMillis : INT64_MAX;
    }
    // A change is retried once it is no further ahead than the largest skew allowed. With
    // INT64_MAX the difference is far above that limit, so an empty list returns here too.
    if (*earliestParkedWall_ - clock_->wallNow() > HybridClock::kLargestSkewMillis) return;
    bool applied = false;
    write_([&](Database& db) {
        const std::vector<MirrorChange> parked = parkedIn(db, kIncoming);
        // Reset before the loop, as applyOne lowers it again for each change that is still too far
        // ahead; what remains is the earliest of those.
        earliestParkedWall_ = INT64_MAX;
        const std::int64_t before = newestChangeIn(db);
        for (const auto& change : parked) {
            unpark(db, kIncoming, change.kind, change.key);
            applied = applyOne(db, change) || applied;  // parks again what is still far ahead
        }
        // Called even if something was applied already, since a change just released can be the
        // parent that others wait for.
        applied = applyAwaitingParent(db) > 0 || applied;
        nameChangesSource(db, before, ChangeSource::device);
    });
    if (applied && announce_) announce_();
}

std::optional<MirrorLedger::RestingDigest> MirrorLedger::digestAtRest(std::int64_t mostWaiting) {
    auto db = readers_->borrow();
    sqlite::ScopedTransaction reading(*db, sqlite::ScopedTransaction::Kind::read);
    if ((*db).queryInteger("SELECT pending FROM mirror_counts WHERE id = 1") > mostWaiting) return std::nullopt;
    RestingDigest resting;
    {
        auto query = (*db).prepared("SELECT kind, key FROM mirror_outbox");
        while (query->step()) {
            const std::string kind = query->text(0), keyBlob = query->blob(1);
            const MirroredKind* known = mirroredKind(kind);
            auto stamp = known && keyBlob.size() == 16 ? storedStampRow(*db, known->name, keyBlob) : std::nullopt;
            if (stamp) resting.waiting.push_back({kind, formatUuid(rows::uuidFrom(keyBlob)), stamp->stamp});
        }
    }
    forEachStamp(*db, [&](const std::string& kind, const std::string& key, const std::string& stamp) {
        const DigestPlace place = digestPlace(kind, key, stamp);
        ++resting.digest[place.bucket].count;
        resting.digest[place.bucket].sum += place.hash;
    });
    for (const auto& record : resting.waiting) {
        const DigestPlace place = digestPlace(record.kind, record.key, record.stamp);
        --resting.digest[place.bucket].count;
        resting.digest[place.bucket].sum -= place.hash;
    }
    return resting;
}

namespace {

// A stamp outlives its record when that is deleted, so the record's own table has to be asked.
bool recordExists(Database& db, const MirroredKind& kind, const std::string& keyBlob) {
    auto query = db.prepared(std::string("SELECT 1 FROM ") + kind.table + " WHERE uuid = ?");
    query->bind(1, keyBlob);
    return query->step();
}

}  // namespace

MirrorLedger::BucketStamps MirrorLedger::stampsIn(const std::set<int>& buckets) {
    BucketStamps found;
    auto db = readers_->borrow();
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

// 4500 records make three writes, of 2000, 2000 and 500, so client writes can run between them. A
// record whose kind or key does not read is passed over.
void MirrorLedger::queueForPush(const std::vector<KeyStamp>& records) {
    for (size_t first = 0; first < records.size(); first += kQueueChunk) {
        write_([&](Database& db) {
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

MirrorLedger::Forgotten MirrorLedger::forgetGone(const std::vector<KeyStamp>& records) {
    Forgotten forgotten;
    write_([&](Database& db) {
        // Counts start at zero inside the job, as in apply, so a repeated run would not add to
        // earlier ones.
        forgotten = {};
        const std::int64_t before = newestChangeIn(db);
        for (const auto& record : records) {
            const MirroredKind* kind = mirroredKind(record.kind);
            auto key = parseUuid(record.key);
            if (!kind || !key) continue;
            const std::string keyBlob = rows::uuidBlob(*key);
            if (recordExists(db, *kind, keyBlob)) {
                deleteMirrored(db, *kind, keyBlob);
                // Records that still existed and mere leftover stamps are counted apart, because
                // only the former change what a reader sees and are worth announcing.
                ++forgotten.deleted;
            } else {
                ++forgotten.tombstones;
            }
            // With the stamp gone no trace of the deletion remains: the record drops out of the
            // digest and a full queueing no longer finds it.
            db.prepared("DELETE FROM mirror_stamps WHERE kind = ? AND key = ?")->bind(1, std::string_view(kind->name)).bind(2, keyBlob).run();
        }
        nameChangesSource(db, before, ChangeSource::device);
    });
    if (forgotten.deleted > 0 && announce_) announce_();
    return forgotten;
}

// The flag is the row's presence, not its value: missedDeletions asks whether the row exists, so
// clearing it means deleting the row.
void MirrorLedger::noteMissedDeletions(bool missed) {
    write_([missed](Database& db) {
        if (missed) {
            setMirrorStateValue(db, "missedDeletions", "1");
        } else {
            db.execute("DELETE FROM mirror_state WHERE name = 'missedDeletions'");
        }
    });
}

bool MirrorLedger::missedDeletions() {
    auto db = readers_->borrow();
    return mirrorStateValue(*db, "missedDeletions").has_value();
}

// At most 20 notes are given, grouped by direction and with the earliest stamps first within each
// group.
std::vector<std::string> MirrorLedger::parkedNotes() {
    constexpr std::int64_t kShown = 20;
    std::vector<std::string> notes;
    auto db = readers_->borrow();
    auto query = (*db).prepared("SELECT direction, kind, key, stamp, note FROM mirror_parked ORDER BY direction, stamp LIMIT ?");
    query->bind(1, kShown);
    while (query->step()) {
        const std::string kind = query->text(1), key = query->text(2);
        auto stamp = Stamp::parse(query->text(3));
        if (query->text(0) == kAwaitingParent) {
            notes.push_back("a change of " + kind + " " + key + " waits for the record it belongs to");
        } else if (query->text(0) == kUnknownKind) {
            notes.push_back("a change of kind \"" + kind + "\" (" + key + ") from a newer version is kept until this one is upgraded");
        } else if (query->text(0) == kIncoming && stamp) {
            // The distance is worked out against the clock at the time of asking, so the same
            // parked change reads as less far ahead on a later call.
            notes.push_back("a change from device " + stamp->device + " is " + aheadText(stamp->wallMillis - clock_->wallNow()) +
                            " ahead of this clock (" + kind + " " + key + "); it waits until this clock catches up");
        } else {
            // Outgoing changes end up here, with the reason that was stored when they were parked.
            notes.push_back(kind + " " + key + " is not sent: " + query->text(4));
        }
    }
    return notes;
}

}  // namespace norv
