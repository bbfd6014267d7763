#pragma once
// The store's one port for the mirror. The writer stamps every local change of a record and,
// while the store is mirrored, queues the record in the outbox in the same savepoint as the
// change itself (ChangeRecord). The ledger turns the outbox into changes for the pusher (each
// record as it stands, with its stamp, read in one snapshot, so the writer does no encoding),
// applies the changes the puller brings (only where the incoming stamp is greater than the
// record's), starts over with a server whose history this store does not share, parks what
// cannot go on yet, and digests what the store holds for verification. Reads run on the store's
// read connections; every write is a job of the store's one writer, in bounded chunks, so no
// client write waits long for the mirror or fails because of it. Applied changes are announced
// after their commit. Any thread; the mirror's pusher and puller call it from theirs.

#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"
#include "NorvSyncLib/store/RecordDigest.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norv {

class ReadConnections;
struct MirroredKind;
struct StampRow;

struct MirrorChange {
    std::string kind;   // "transaction", "session" or "step"
    std::string key;    // the record's uuid or the session's id, canonical text
    std::string stamp;  // Stamp::text() of the change
    bool deleted = false;
    std::string body;  // the record or session as JSON; empty for a delete
    std::int64_t number = 0;  // given by the server; 0 for a change not pushed yet
    std::string members;  // the stamps of the body's members (MemberMerge.hpp); empty: all at `stamp`

    bool operator==(const MirrorChange&) const = default;
};

// A change that cannot go on, and why (shown to the user).
struct ParkedChange {
    MirrorChange change;
    std::string note;
};

// The oldest entries of an outbox.
struct OutboxBatch {
    std::vector<MirrorChange> changes;       // to push
    std::vector<ParkedChange> unencodable;   // records that exist but cannot be encoded
    std::int64_t lastId = 0;  // the outbox place of the last entry taken; 0: none
};

// What a verification compares: a record's kind, key and stamp (and, of a record here, whether
// it is a tombstone).
struct KeyStamp {
    std::string kind, key, stamp;
    bool deleted = false;
    auto operator<=>(const KeyStamp&) const = default;
};

class MirrorLedger {
public:
    // Runs a body as a job of the store's writer and returns once its batch is committed; throws
    // what the body or the commit threw.
    using RunWrite = std::function<void(std::function<void(sqlite::Database&)>)>;

    // `announce` is called after each commit that applied changes from elsewhere.
    MirrorLedger(std::shared_ptr<ReadConnections> readers, RunWrite write, std::shared_ptr<HybridClock> clock,
                 std::string device, std::function<void()> announce);

    // This store's device id.
    const std::string& device() const { return device_; }

    // --- the pusher's side
    // The oldest outbox entries, in order, each as its record now stands (a deletion when it is
    // gone) with the stamp of its latest change.
    OutboxBatch oldest(size_t limit);
    // After a push: removes every entry up to the batch's last place (entries changed since are
    // later and stay) and parks `refused` (the server's refusals) and the batch's unencodable
    // records; a record shipped after being parked is no longer parked.
    void finishPush(const OutboxBatch& batch, const std::vector<ParkedChange>& refused);
    // Told after every commit that queued entries (the pusher's doorbell); any thread.
    void setOnQueued(std::function<void()> onQueued);
    void notifyQueued();
    // Entries waiting, kept as they change (no count of the table).
    std::int64_t pending();

    // --- the puller's side
    // Told the server's id and its newest change number with each pull. A server not met before,
    // or one whose numbers went back below what was pulled from it (a restored dump, a truncated
    // table), does not hold what this store sent it: the store starts over with it (the last
    // number goes back to 0, and the outbox gets every record and deletion this file knows, in
    // chunks). True when that happened.
    bool meetServer(const std::string& serverId, std::int64_t newestNumber);
    std::int64_t lastNumber();
    // Applies a batch pulled from the server (in number order) and keeps the number it reaches,
    // in one writer job. A change stamped far ahead of this clock is parked instead, and applied
    // once the clock has caught up. A batch with nothing to apply only moves the number in memory.
    // Returns how many records it changed.
    std::int64_t apply(const std::vector<MirrorChange>& changes, std::int64_t lastNumber);
    // A change of a kind this version does not know (from a newer one) is kept, not applied;
    // once a version that knows the kind opens the store, this applies it. Writer's thread, in a
    // write. True when it changed the store.
    bool applyKeptKinds(sqlite::Database& db);

    // --- verification
    // What the store holds, leaving out the records that wait in the outbox (they differ from
    // the server by design until pushed), and those records with their stamps, read in one
    // snapshot. Nothing when more than `mostWaiting` records wait: not a moment to compare.
    struct RestingDigest {
        Digest digest{};
        std::vector<KeyStamp> waiting;
    };
    std::optional<RestingDigest> digestAtRest(std::int64_t mostWaiting);
    // This store's (kind, key, stamp) in the given buckets: those at rest, and those waiting in
    // the outbox now.
    struct BucketStamps {
        std::vector<KeyStamp> atRest, waiting;
    };
    BucketStamps stampsIn(const std::set<int>& buckets);
    // Queues records for the server again (it lacks them or holds older changes).
    void queueForPush(const std::vector<KeyStamp>& records);
    // Records the server no longer holds at all: their tombstones were removed once every device
    // had pulled them. Forgets the tombstones here too, and deletes the records still here (only
    // given when this device may have missed their deletions while away). What it did.
    struct Forgotten {
        std::int64_t tombstones = 0, deleted = 0;
    };
    Forgotten forgetGone(const std::vector<KeyStamp>& records);
    // This device pulled less than the server's purge floor: records deleted elsewhere may still
    // be here, their tombstones gone. Kept in the store until a verification has compared.
    void noteMissedDeletions(bool missed);
    bool missedDeletions();

    // What waits, as lines for the user ("a change from device X is 3 days ahead of this clock").
    std::vector<std::string> parkedNotes();

private:
    void startOver(const std::string& serverId);
    void queueEverything();
    void retryParkedIfDue();
    bool applyOne(sqlite::Database& db, const MirrorChange& change);
    bool parentIsHere(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob, const MirrorChange& change);
    // Applies the changes parked until the record they belong to came (a step's session).
    std::int64_t applyAwaitingParent(sqlite::Database& db);
    bool applyWhole(sqlite::Database& db, const MirroredKind& kind, const Uuid& key, const MirrorChange& change);
    bool applyMerged(sqlite::Database& db, const MirroredKind& kind, const Uuid& key, const StampRow& local,
                     std::string localBody, const MirrorChange& change);
    std::optional<std::string> knownServer();

    std::shared_ptr<ReadConnections> readers_;
    RunWrite write_;
    std::shared_ptr<HybridClock> clock_;
    const std::string device_;
    std::function<void()> announce_;
    std::mutex mutex_;  // the values below, and one puller call at a time
    std::optional<std::int64_t> lastNumber_;
    std::optional<std::optional<std::string>> server_;
    std::optional<std::int64_t> earliestParkedWall_;  // of changes parked for their stamp; read once
    std::mutex queuedMutex_;
    std::function<void()> onQueued_;
};

}  // namespace norv
