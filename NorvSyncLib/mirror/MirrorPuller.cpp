#include "NorvSyncLib/mirror/MirrorPuller.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <stdexcept>

namespace norv {

MirrorPuller::MirrorPuller(MirrorConfig config, Inbox inbox, MirrorLog log, MirrorPauses pauses)
    : ServerLink(std::move(config), std::move(log), pauses, "Mirror pull"), inbox_(std::move(inbox)) {
    // Started in the body, when the inbox is already in place, because run() uses it at once.
    thread_ = std::thread([this] { run(); });
}

MirrorPuller::~MirrorPuller() { stop(); }

void MirrorPuller::stop() {
    // Raised before the join, since it wakes a thread asleep in poll. A second call, such as the
    // destructor's after an explicit stop, finds nothing to join.
    stop_.raise();
    if (thread_.joinable()) thread_.join();
}

VerificationState MirrorPuller::verification() const {
    std::lock_guard lock(verificationMutex_);
    return verification_;
}

// Each new connection verifies once it has pulled: the server may have changed while away.
void MirrorPuller::connect() {
    server_ = connectToServer(config_, stop_);
    execute(server_.get(), "LISTEN " + quotedSchema(server_.get(), notificationChannel(config_.schema)));
    markConnected();
    measureServerTime(server_.get(), inbox_.serverTime);
    verifyLater(std::chrono::seconds(0));
}

// A store that knows the server and had pulled less than its purge floor (away long, or put back
// from a backup) may hold records deleted since; one that just started over holds nothing at rest.
// The next batch comes from the server while this one is written here.
void MirrorPuller::pullAll() {
    bool startedOver = false;
    std::int64_t after = inbox_.lastNumber();
    PulledChanges pulled = pullChanges(server_.get(), config_.schema, after, kBatchChanges, inbox_.device);
    while (true) {
        if (inbox_.meetServer(pulled.serverId, pulled.newestNumber)) {
            log_("Mirror server does not hold this store's history (new, restored or emptied): sending everything, pulling from the start");
            verifyLater(std::chrono::seconds(0));
            startedOver = true;
            after = inbox_.lastNumber();  // 0
            pulled = pullChanges(server_.get(), config_.schema, after, kBatchChanges, inbox_.device);
            continue;
        }
        if (!startedOver && after < pulled.purgedBelow && inbox_.noteMissedDeletions) {
            log_("Mirror tombstones were removed while this device was away: it checks every record against the server");
            inbox_.noteMissedDeletions(true);
            verifyLater(std::chrono::seconds(0));
        }
        std::optional<PulledChanges> next;
        {
            auto applying = std::async(std::launch::async, [&] {
                if (!pulled.changes.empty() || pulled.lastNumber != after) inbox_.apply(pulled.changes, pulled.lastNumber);
            });
            if (pulled.changes.size() == static_cast<size_t>(kBatchChanges)) {
                next = pullChanges(server_.get(), config_.schema, pulled.lastNumber, kBatchChanges, inbox_.device);
            }
            applying.get();
        }
        markSucceeded();
        if (!next) break;
        after = pulled.lastNumber;
        pulled = std::move(*next);
    }
    notePulledIfDue();
}

void MirrorPuller::notePulledIfDue() {
    const std::int64_t number = inbox_.lastNumber();
    const auto now = std::chrono::steady_clock::now();
    // A new number is reported at once, an unchanged one only every kNotePulledEvery. The two
    // fields are set after the server call, so a failed report stays due.
    if (number == notedNumber_ && now - notedAt_ < kNotePulledEvery) return;
    notePulled(server_.get(), config_.schema, inbox_.device, number);
    notedNumber_ = number;
    notedAt_ = now;
}

// At most once a day on the server, whichever device asks.
void MirrorPuller::purgeIfDue() {
    const std::int64_t removed = purgeTombstones(server_.get(), config_.schema, kTombstonesKept);
    if (removed > 0) log_("Mirror removed " + std::to_string(removed) + " tombstone(s) that every device has pulled");
}

void MirrorPuller::verifyLater(std::chrono::seconds after) {
    nextVerify_ = std::chrono::steady_clock::now() + after;
    // Only a request for an immediate check resets the retry interval; otherwise the growing
    // interval passed in by verifyIfDue would be undone by its own call.
    if (after.count() == 0) verifyRetry_ = kVerifySoon;
}

void MirrorPuller::verifyIfDue() {
    if (!inbox_.replica.digestAtRest || std::chrono::steady_clock::now() < nextVerify_) return;
    const Verdict verdict = verifyAgainstServer(server_.get(), config_.schema, inbox_.replica);
    if (!verdict.compared && !verdict.serverMoved) {
        verifyLater(kVerifySoon);  // many changes on their way out: asking again costs one local read
    } else if (!verdict.compared || verdict.moved() > 0) {
        // Each try digests the server: under a stream of other devices' changes, try less often.
        verifyLater(verifyRetry_);
        // Doubles up to the regular interval: with verifyEvery at 600 s, a retry of 400 s is
        // followed by one of 600 s, not 800 s.
        verifyRetry_ = std::min<std::chrono::seconds>(verifyRetry_ * 2, config_.verifyEvery);
    } else {
        verifyLater(config_.verifyEvery);
        verifyRetry_ = kVerifySoon;
    }
    // Without a comparison nothing is proven, so the missed-deletions mark and the published
    // result stay as they were.
    if (!verdict.compared) return;
    if (inbox_.replica.missedDeletions && inbox_.replica.missedDeletions() && inbox_.noteMissedDeletions) {
        inbox_.noteMissedDeletions(false);
    }
    if (verdict.forgotten > 0) {
        log_("Mirror verification forgot " + std::to_string(verdict.forgotten) + " tombstone(s) the server no longer keeps");
        // Replaces the time chosen above: the local records have just changed, so they are
        // compared again soon.
        verifyLater(kVerifySoon);
    }
    // Tombstones are purged only after a pass that found nothing to repair or forget.
    if (verdict.moved() == 0 && verdict.forgotten == 0) purgeIfDue();
    if (verdict.moved() > 0) {
        log_("Mirror verification repaired " + std::to_string(verdict.moved()) + " record(s): " +
             std::to_string(verdict.taken) + " taken from the server, " + std::to_string(verdict.given) + " sent to it");
    }
    // Locked only now, with the server calls done, so that a status request does not wait for the
    // network.
    std::lock_guard lock(verificationMutex_);
    verification_.verifiedAt = std::chrono::system_clock::now();
    verification_.inStep = verdict.moved() == 0;
    if (verdict.moved() > 0) verification_.repaired = verdict.moved();
}

std::chrono::milliseconds MirrorPuller::untilNextLook() const {
    if (!inbox_.replica.digestAtRest) return pauses_.longest;
    const auto untilVerify = std::chrono::duration_cast<std::chrono::milliseconds>(nextVerify_ - std::chrono::steady_clock::now());
    // An overdue verification gives a negative time, which becomes 0. A distant one is cut to the
    // longest pause: with the defaults, 600 s becomes 30 s, so pulls go on in between.
    return std::clamp(untilVerify, std::chrono::milliseconds(0), pauses_.longest);
}

// Takes every notification waiting, as one pull covers them all; this device's own pushes are
// no news. Notifications that arrived during the last pull are already read: they count first.
bool MirrorPuller::waitForNews(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (server_ && takeNews()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll ignores a descriptor of -1, so without a connection only the stop signal and the
        // time can end the wait.
        pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {server_ ? PQsocket(server_.get()) : -1, POLLIN, 0}};
        // The deadline is fixed on entry, so this device's own notifications do not prolong the
        // wait. A negative timeout would make poll wait without end, hence the floor of 0.
        if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0 && errno != EINTR) {
            return !stop_.raised();
        }
        if (fds[0].revents) return false;
        // A signal that interrupts poll also ends here and merely causes an early pull.
        if (!server_ || !fds[1].revents) return true;  // the time is up: a pull now and then
        // A connection closed by the server also turns readable; reading from it then fails, and
        // the exception ends the wait.
        if (!PQconsumeInput(server_.get())) throw std::runtime_error(PQerrorMessage(server_.get()));
    }
}

bool MirrorPuller::takeNews() {
    bool news = false;
    while (PGnotify* note = PQnotifies(server_.get())) {
        // The loop goes on after the first foreign notification, because each one must be taken
        // off the queue and freed.
        news = news || inbox_.device != note->extra;
        PQfreemem(note);
    }
    return news;
}

void MirrorPuller::run() {
    auto pause = pauses_.first;
    while (!stop_.raised()) {
        try {
            if (!server_) connect();
            pullAll();
            verifyIfDue();
            // Reset only after a whole round has succeeded, so a server that accepts connections
            // but fails the pull still meets growing pauses.
            pause = pauses_.first;
            if (!waitForNews(untilNextLook())) break;
        } catch (const std::exception& error) {
            fail(error);
            if (!waitForNews(pause)) break;
            // With the default pauses, the waits are 0.5, 1, 2, 4, 8 and 16 s, then 30 s each
            // time.
            pause = std::min(pause * 2, pauses_.longest);
        }
    }
    disconnect();
}

}  // namespace norv
