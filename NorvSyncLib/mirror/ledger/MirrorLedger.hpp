#pragma once
// The mirror's side of the store file (mirror/ledger/), built by the daemon over the store's port
// (MirrorPort).
// The store's writer stamps every local change of a record and, while the store is mirrored,
// queues the record in the outbox in the same savepoint as the change itself (ChangeRecord). The
// ledger has four faces:
//  - the outbox (LedgerOutbox.cpp): turns it into changes for the pusher, each record as it stands
//    with its stamp, read in one snapshot, so the writer does no encoding;
//  - applying (LedgerApplying.cpp): merges the changes the puller brings into the records here
//    (RecordMerge.hpp), starts over with a server whose history this store does not share, and
//    parks what cannot go on yet (Parking.hpp);
//  - digests (LedgerDigests.cpp): what the store holds, for verification, and its repairs;
//  - time (LedgerClock.cpp): the server's time, measured, and stamps made in another brought to it.
// Reads run on the store's read connections; every write is a job of the store's one writer, in
// bounded chunks, so no client write waits long for the mirror or fails because of it. Applied
// changes are announced after their commit. Any thread; the mirror's pusher and puller call it
// from theirs.

#include "NorvSyncLib/mirror/ledger/MirrorChange.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/MirrorPort.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace norv {

struct FreshDigest;
struct MergedState;
struct MirroredKind;
struct ServerTime;
struct RecordState;
struct StampRow;

class MirrorLedger {
public:
    explicit MirrorLedger(MirrorPort port);

    // This store's device id.
    const std::string& device() const { return port_.device; }

    // --- the outbox: the pusher's side
    // The oldest outbox entries, in order, each as its record now stands (a deletion when it is
    // gone) with the stamp of its latest change.
    OutboxBatch oldest(size_t limit);
    // After a push: removes every entry up to the batch's last place (entries changed since are
    // later and stay) and parks `refused` (the server's refusals) and the batch's unencodable
    // records; a record shipped after being parked is no longer parked.
    void finishPush(const OutboxBatch& batch, const std::vector<ParkedChange>& refused);
    // Told after every commit that queued entries (the pusher's doorbell), on the store's writer's
    // thread; null: nobody.
    void setOnQueued(std::function<void()> onQueued);
    // Entries waiting, kept as they change (no count of the table).
    std::int64_t pending();
    // Queues records for the server again (it lacks them or holds older changes).
    void queueForPush(const std::vector<KeyStamp>& records);

    // --- applying: the puller's side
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
    // Merges changes a verification fetched, as a pull would, leaving the last number as it is.
    TakenRecords takeRepairs(const std::vector<MirrorChange>& changes);
    // A change of a kind this version does not know (from a newer one) is kept, not applied; once
    // a version that knows the kind mirrors the store, this applies it (the mirror does as it
    // starts). True when it changed the store; throws what the write threw.
    bool applyKeptKinds();
    // What waits, as lines for the user ("a change from device X is 3 days ahead of this clock").
    std::vector<std::string> parkedNotes();

    // --- time (LedgerClock.cpp): the server's, measured by the pusher and the puller
    // Takes the server's time less this machine's wall clock (see the file for what it moves).
    void takeServerTime(std::int64_t offset);
    std::int64_t rawWallNow() const;
    // The offset in use (0 until one is measured).
    std::int64_t serverOffset() const;

    // --- digests: verification's side
    // What the store holds at rest (see RestingDigest). Nothing when more than `mostWaiting`
    // records wait in the outbox: not a moment to compare.
    std::optional<RestingDigest> digestAtRest(std::int64_t mostWaiting);
    // This store's records at rest in the given buckets, with their digests, and the records waiting.
    BucketStamps stampsIn(const std::set<int>& buckets);
    // Records the server no longer holds at all: their tombstones were removed once every device
    // had pulled them. Sets their tombstones here aside (see ChangeRecord.hpp), and deletes the
    // records still here (only given when this device may have missed their deletions while away).
    ForgottenRecords forgetGone(const std::vector<KeyStamp>& records);
    // This device pulled less than the server's purge floor: records deleted elsewhere may still
    // be here, their tombstones gone. Kept in the store until a verification has compared.
    void noteMissedDeletions(bool missed);
    bool missedDeletions();

private:
    // The outbox's.
    void queueEverything();
    void notifyQueued();
    // Applying's; every one below runs inside a writer job.
    void startOver(const std::string& serverId);
    void retryParkedIfDue();
    std::optional<std::string> knownServer();
    bool applyOne(sqlite::Database& db, const MirrorChange& change);
    bool parentIsHere(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob, const MirrorChange& change);
    // Applies the changes parked until the record they belong to came (a step's session).
    std::int64_t applyAwaitingParent(sqlite::Database& db);
    void keepDigests(const std::vector<FreshDigest>& fresh);
    void restampQueuedSince(sqlite::Database& db, const ServerTime& saved, std::int64_t offset);
    std::int64_t restampFarAhead(sqlite::Database& db);
    static constexpr std::int64_t kShiftedAtLeastMillis = 2000;
    TakenRecords applyBatch(const std::vector<MirrorChange>& changes, std::optional<std::int64_t> lastNumber);
    TakenRecords applyPart(sqlite::Database& db, std::span<const MirrorChange> part, bool last,
                           std::optional<std::int64_t> lastNumber);
    static constexpr size_t kChangesPerWrite = 200;
    void saveLastNumberNowAndThen(std::int64_t lastNumber);
    bool writeMerged(sqlite::Database& db, const MirroredKind& kind, const Uuid& key, const RecordState& here,
                     const MergedState& merged, const std::string& keyText);

    // Constant after construction.
    const MirrorPort port_;
    // Under mutex_, which is held for one puller call at a time: what the file says, read once.
    std::mutex mutex_;
    std::optional<std::int64_t> lastNumber_;
    static constexpr std::chrono::seconds kSaveLastNumberEvery{5};
    std::chrono::steady_clock::time_point lastNumberSavedAt_{};
    std::int64_t savedLastNumber_ = -1;
    std::optional<std::optional<std::string>> server_;
    std::optional<std::int64_t> earliestParkedWall_;  // of changes parked for their stamp
    bool queuedAgain_ = false;  // a job applying changes queued records for the server
    std::int64_t queuedByMerge_ = 0;  // how many, in the job now running
    std::mutex timeMutex_;  // one measurement taken at a time
    // Under queuedMutex_: the pusher's doorbell, rung after the ledger's own queueing too.
    std::mutex queuedMutex_;
    std::function<void()> onQueued_;
};

}  // namespace norv
