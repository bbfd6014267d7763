/*
 * Joins one ledger to a pusher and a puller, which reach it only through the closures built here,
 * and condenses the state of all three into one status payload. Changes queued in the ledger ring
 * the pusher's doorbell. Construction applies kept changes, then makes the pusher, the hook and
 * the puller, and stopping ends the two workers before the hook is cleared.
 */
#include "NorvSyncLib/mirror/Mirror.hpp"

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"
#include "NorvSyncLib/mirror/MirrorPuller.hpp"
#include "NorvSyncLib/mirror/MirrorPusher.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

namespace norv {
namespace {

ClockSide clockOf(const std::shared_ptr<MirrorLedger>& ledger) {
    // The closures here and in the boxes below hold the shared pointer by value, so the ledger
    // lives as long as any of them does.
    return {[ledger] { return ledger->rawWallNow(); }, [ledger](std::int64_t offset) { ledger->takeServerTime(offset); }};
}

Outbox outboxOf(const std::shared_ptr<MirrorLedger>& ledger) {
    return {[ledger](size_t limit) { return ledger->oldest(limit); },
            [ledger](const OutboxBatch& batch, const std::vector<ParkedChange>& refused) { ledger->finishPush(batch, refused); },
            ledger->device(), clockOf(ledger)};
}

Inbox inboxOf(const std::shared_ptr<MirrorLedger>& ledger) {
    // The fields are filled by position. Some closures take the same arguments, such as
    // queueForPush and forgetGone, so a swap might still compile; keep the order of the struct.
    LocalReplica replica{ledger->device(),
                         [ledger] { return ledger->lastNumber(); },
                         [ledger](std::int64_t mostWaiting) { return ledger->digestAtRest(mostWaiting); },
                         [ledger](const std::set<int>& buckets) { return ledger->stampsIn(buckets); },
                         [ledger](const std::vector<MirrorChange>& changes) { return ledger->takeRepairs(changes); },
                         [ledger](const std::vector<KeyStamp>& records) { ledger->queueForPush(records); },
                         [ledger] { return ledger->missedDeletions(); },
                         [ledger](const std::vector<KeyStamp>& records) { return ledger->forgetGone(records); }};
    return {[ledger](const std::string& serverId, std::int64_t newest) { return ledger->meetServer(serverId, newest); },
            [ledger] { return ledger->lastNumber(); },
            [ledger](const std::vector<MirrorChange>& changes, std::int64_t lastNumber) { ledger->apply(changes, lastNumber); },
            ledger->device(),
            std::move(replica),
            [ledger](bool missed) { ledger->noteMissedDeletions(missed); },
            clockOf(ledger)};
}

std::optional<std::string> timestampOf(const std::optional<std::chrono::system_clock::time_point>& instant) {
    if (!instant) return std::nullopt;
    return formatTimestamp(std::chrono::time_point_cast<std::chrono::microseconds>(*instant));
}

// "this clock is 2 h behind the server's", from the server's time less this clock's.
std::optional<std::string> clockNote(std::int64_t offsetMillis) {
    const std::int64_t off = offsetMillis < 0 ? -offsetMillis : offsetMillis;
    constexpr std::int64_t minute = 60 * 1000, hour = 60 * minute, day = 24 * hour;
    if (off < minute) return std::nullopt;
    // Adding half a unit before dividing rounds to the nearest: 90 s gives 2 min, and 60 h gives 3
    // days.
    const auto rounded = [&](std::int64_t unit) { return std::to_string((off + unit / 2) / unit); };
    // A unit takes over only from two of it, so 90 minutes reads "90 min" and 36 hours "36 h",
    // never a coarse "1 days".
    const std::string amount = off < 2 * hour  ? rounded(minute) + " min"
                               : off < 2 * day ? rounded(hour) + " h"
                                               : rounded(day) + " days";
    return "this clock is " + amount + (offsetMillis > 0 ? " behind" : " ahead of") + " the server's";
}

// What the mirror waits for, if anything: another device, or the server since a failure.
std::optional<std::string> waitingOf(const LinkState& pushing, const LinkState& pulling) {
    // Waiting for another device outranks a failure, and the pusher's wait outranks the puller's.
    for (const LinkState* link : {&pushing, &pulling}) {
        if (!link->waitingFor.empty()) return link->waitingFor;
    }
    auto since = pushing.failingSince ? pushing.failingSince : pulling.failingSince;
    // With both directions failing, the earlier start is the one reported.
    if (pushing.failingSince && pulling.failingSince) since = std::min(*pushing.failingSince, *pulling.failingSince);
    if (since) return "cut off since " + *timestampOf(since);
    return std::nullopt;
}

// Changes of kinds that an earlier version kept because it did not know them.
void applyKeptKinds(MirrorLedger& ledger, const MirrorLog& log) {
    // A failure here is logged and swallowed, so that it does not keep the mirror from being
    // constructed.
    try {
        ledger.applyKeptKinds();
    } catch (const std::exception& error) {
        log(std::string("Kept changes of a newer version could not be applied: ") + error.what());
    }
}

}  // namespace

Mirror::Mirror(MirrorConfig config, std::shared_ptr<MirrorLedger> ledger, MirrorLog log, MirrorPauses pauses)
    : config_(std::move(config)), ledger_(std::move(ledger)) {
    applyKeptKinds(*ledger_, log);
    pusher_ = std::make_unique<MirrorPusher>(config_, outboxOf(ledger_), log, pauses);
    // The hook needs the pusher's doorbell, so it comes after the pusher. It captures the doorbell
    // and not this object.
    ledger_->setOnQueued([doorbell = pusher_->doorbell()] { doorbell->ring(); });
    puller_ = std::make_unique<MirrorPuller>(config_, inboxOf(ledger_), std::move(log), pauses);
}

Mirror::~Mirror() { stop(); }

// The destructor calls this again after an explicit stop, so every step has to bear being
// repeated.
void Mirror::stop() {
    puller_->stop();
    pusher_->stop();
    ledger_->setOnQueued(nullptr);
}

Response::MirrorPayload Mirror::status() const {
    // Each link's state is read once, so the fields taken from one link agree with each other,
    // though the two links may be read at slightly different moments.
    const LinkState pushing = pusher_->state(), pulling = puller_->state();
    const VerificationState verification = puller_->verification();
    Response::MirrorPayload state;
    state.configured = true;
    state.server = config_.description();
    state.schema = config_.schema;
    state.device = ledger_->device();
    state.connected = pushing.connected && pulling.connected;
    state.pending = ledger_->pending();
    state.lastPush = timestampOf(pushing.lastSuccess);
    state.lastPull = timestampOf(pulling.lastSuccess);
    // Only one error fits the payload, and the pusher's hides the puller's.
    if (!pushing.lastError.empty()) {
        state.lastError = pushing.lastError;
    } else if (!pulling.lastError.empty()) {
        state.lastError = pulling.lastError;
    }
    state.waiting = waitingOf(pushing, pulling);
    state.verified = timestampOf(verification.verifiedAt);
    // Before a first verification inStep is left unset, so "not checked yet" does not look like
    // "out of step".
    if (verification.verifiedAt) state.inStep = verification.inStep;
    if (verification.repaired > 0) state.repaired = verification.repaired;
    if (auto parked = ledger_->parkedNotes(); !parked.empty()) state.parked = std::move(parked);
    state.clock = clockNote(ledger_->serverOffset());
    return state;
}

}  // namespace norv
