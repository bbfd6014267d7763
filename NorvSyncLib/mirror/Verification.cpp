#include "NorvSyncLib/mirror/Verification.hpp"

#include "NorvSyncLib/mirror/ServerDigest.hpp"

#include <algorithm>
#include <map>

namespace norv {
namespace {

// Records fetched per statement while repairing.
constexpr size_t kFetchChunk = 1000;

}  // namespace

RepairPlan planRepair(const std::vector<KeyStamp>& server, const std::vector<KeyStamp>& local, bool missedDeletions) {
    std::map<std::pair<std::string, std::string>, const KeyStamp*> theirs;
    for (const auto& record : server) theirs[{record.kind, record.key}] = &record;
    RepairPlan plan;
    for (const auto& record : local) {
        auto found = theirs.find({record.kind, record.key});
        if (found == theirs.end() && (record.deleted || missedDeletions)) {
            plan.forget.push_back(record);
        } else if (found == theirs.end()) {
            plan.push.push_back(record);
        } else if (record.digest != found->second->digest) {
            plan.fetch.push_back(*found->second);
        }
        if (found != theirs.end()) theirs.erase(found);
    }
    for (const auto& [key, record] : theirs) plan.fetch.push_back(*record);
    return plan;
}

namespace {

// The records of `records` that are not on their way out.
std::vector<KeyStamp> without(std::vector<KeyStamp> records, const std::set<std::pair<std::string, std::string>>& waiting) {
    std::erase_if(records, [&](const KeyStamp& record) { return waiting.count({record.kind, record.key}) > 0; });
    return records;
}

}  // namespace

Verdict verifyAgainstServer(PGconn* server, const std::string& schemaName, const LocalReplica& local) {
    // The records on their way out differ by design: both sides leave them out.
    const auto ours = local.digestAtRest(kMostWaitingToVerify);
    if (!ours) return {};
    const ServerDigest theirs = serverDigest(server, schemaName, ours->waiting, local.lastNumber(), local.device);
    if (theirs.othersNotPulled > 0) return {.serverMoved = true};
    std::set<int> differing;
    for (int bucket = 0; bucket < kDigestBuckets; ++bucket) {
        if (!(ours->digest[bucket] == theirs.digest[bucket])) differing.insert(bucket);
    }
    if (differing.empty()) return {.compared = true};
    // Changes made or pushed since the digests differ here too: the lists, read now, settle them.
    // Ours first: a change made and pushed between the two reads then only looks newer on the
    // server, and taking it changes nothing here (not counted), rather than being queued again.
    const auto ourStamps = local.stampsIn(differing);
    const auto theirStamps = serverStampsIn(server, schemaName, differing);
    std::set<std::pair<std::string, std::string>> waiting;
    for (const auto* records : {&ours->waiting, &ourStamps.waiting}) {
        for (const auto& record : *records) waiting.insert({record.kind, record.key});
    }
    const bool missed = local.missedDeletions && local.missedDeletions();
    const RepairPlan plan = planRepair(without(theirStamps, waiting), without(ourStamps.atRest, waiting), missed);
    Verdict verdict{.compared = true, .given = static_cast<std::int64_t>(plan.push.size())};
    if (!plan.forget.empty() && local.forgetGone) {
        const auto forgotten = local.forgetGone(plan.forget);
        verdict.forgotten = forgotten.tombstones;
        verdict.taken += forgotten.deleted;
    }
    for (size_t first = 0; first < plan.fetch.size(); first += kFetchChunk) {
        const auto end = plan.fetch.begin() + static_cast<std::ptrdiff_t>(std::min(plan.fetch.size(), first + kFetchChunk));
        const TakenRecords taken =
            local.take(serverChangesOf(server, schemaName, {plan.fetch.begin() + static_cast<std::ptrdiff_t>(first), end}));
        verdict.taken += taken.changed;
        verdict.given += taken.queued;
    }
    if (!plan.push.empty()) local.queueForPush(plan.push);
    return verdict;
}

}  // namespace norv
