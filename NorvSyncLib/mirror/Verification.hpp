#pragma once
// Verification and repair: a device proves that it holds what the server holds, record for
// record and content for content (but for the records whose changes are on their way out), and
// takes or gives what differs. Both sides digest their records (RecordDigest); only the buckets
// that differ exchange their lists of records and digests. A record that differs is fetched and
// merged here as a pull would merge it; what the merge keeps of this device's version goes back
// to the server (the ledger queues it). Runs on the puller's thread, on its connection.

#include "NorvSyncLib/mirror/ledger/MirrorChange.hpp"
#include "NorvSyncLib/mirror/ledger/RecordDigest.hpp"

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norv {

// The local side of a verification.
struct LocalReplica {
    std::string device;
    std::function<std::int64_t()> lastNumber;
    std::function<std::optional<RestingDigest>(std::int64_t mostWaiting)> digestAtRest;
    std::function<BucketStamps(const std::set<int>& buckets)> stampsIn;
    // Merges changes fetched from the server (as a pull would), without moving the last number:
    // how many records it changed here, and how many it queued for the server.
    std::function<TakenRecords(const std::vector<MirrorChange>&)> take;
    std::function<void(const std::vector<KeyStamp>&)> queueForPush;
    // Whether this device may have missed deletions (it was away while their tombstones were
    // removed), and what to do with records the server no longer holds (see the ledger's forgetGone).
    std::function<bool()> missedDeletions;
    std::function<ForgottenRecords(const std::vector<KeyStamp>&)> forgetGone;
};

// More records than this waiting to be pushed: the device is busy, and compares later.
constexpr std::int64_t kMostWaitingToVerify = 10000;

struct Verdict {
    bool compared = false;  // false: not now (many changes wait to be pushed, or to be pulled)
    bool serverMoved = false;  // not compared: other devices' changes arrived since the last pull
    std::int64_t taken = 0;  // records changed here by the server's
    std::int64_t given = 0;  // records queued for the server, which lacks them or what they hold
    std::int64_t forgotten = 0;  // tombstones forgotten here, as the server removed them
    std::int64_t moved() const { return taken + given; }
};

// Throws std::runtime_error when the server fails.
Verdict verifyAgainstServer(PGconn* server, const std::string& schemaName, const LocalReplica& local);

// Which records each side must take, given both sides' records of the same buckets. A record
// only we have is the server's to take, unless it is a tombstone (the server removed its own once
// every device had pulled it) or `missedDeletions` (this device was away while the server removed
// tombstones: the record was deleted elsewhere).
struct RepairPlan {
    std::vector<KeyStamp> fetch;   // the two differ (the merge here settles which way), or only the server has it
    std::vector<KeyStamp> push;    // only we have it
    std::vector<KeyStamp> forget;  // only we have it, and the server is done with it
};
RepairPlan planRepair(const std::vector<KeyStamp>& server, const std::vector<KeyStamp>& local, bool missedDeletions = false);

}  // namespace norv
