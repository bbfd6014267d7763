/*
 * Runs a loop that sleeps on the doorbell, takes the oldest batch from the outbox, sends it, and
 * tells the outbox to finish it only afterwards, so a failure in between leaves the batch to be
 * sent again. A successful push rings the doorbell itself, which keeps batches flowing until the
 * outbox answers that it is empty. The doorbell's mutex guards both the rung flag and the raising
 * of the stop signal, and is not held while talking to the server.
 */
#include "NorvSyncLib/mirror/MirrorPusher.hpp"

#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <algorithm>
#include <utility>

namespace norv {

MirrorPusher::MirrorPusher(MirrorConfig config, Outbox outbox, MirrorLog log, MirrorPauses pauses)
    : ServerLink(std::move(config), std::move(log), pauses, "Mirror push"), outbox_(std::move(outbox)) {
    thread_ = std::thread([this] { run(); });
}

MirrorPusher::~MirrorPusher() { stop(); }

void MirrorPusher::stop() {
    {
        // Raised under the mutex that run() holds when it tests for stopping: otherwise the notify
        // could fall between that test and the sleep, and join() would wait on a sleeping thread.
        std::lock_guard lock(doorbell_->mutex_);
        stop_.raise();
    }
    doorbell_->rang_.notify_one();
    if (thread_.joinable()) thread_.join();
}

// Connects when needed, then pushes one batch. Errors are kept in the state, never thrown.
bool MirrorPusher::pushOnce() {
    try {
        if (!server_) {
            server_ = connectToServer(config_, stop_);
            log_("Mirror connected (" + config_.description() + ")");
            markConnected();
            measureServerTime(server_.get(), outbox_.serverTime);
        }
        const OutboxBatch batch = outbox_.oldest(kBatchChanges);
        if (batch.lastId == 0) return true;
        const auto began = std::chrono::steady_clock::now();
        // With only unencodable entries in the batch nothing is sent, yet finishPush still
        // receives it.
        const auto refused = push(batch.changes);
        // A full batch means more wait already: the next goes at once.
        const size_t taken = batch.changes.size() + batch.unencodable.size();
        // Counted from the start of the push: after 500 changes that took 30 ms the next waits
        // about 70 ms more, while 10 or 2000 changes add no wait.
        nextPush_ = taken >= kManyChanges && taken < kBatchChanges ? began + kPushSpacing : began;
        outbox_.finishPush(batch, refused);
        markSucceeded();
        doorbell_->ring();  // more may wait
        return true;
    } catch (const ServerError& error) {
        if (error.isLockTimeout()) markWaiting("waiting for another device's push");
        fail(error);
        // The server's time moved from this clock since it was measured: measured again, the
        // changes waiting are stamped in the server's time before the next try.
        if (error.findsStampsAhead() && server_) measureServerTimeQuietly();
        return false;
    } catch (const std::exception& error) {
        fail(error);
        return false;
    }
}

std::vector<ParkedChange> MirrorPusher::push(const std::vector<MirrorChange>& changes) {
    try {
        pushChanges(server_.get(), config_.schema, changes, outbox_.device);
        refusals_ = 0;
        return {};
    } catch (const ServerError& error) {
        // The first two refusals in a row are rethrown, so the whole batch is retried after a
        // pause; the third goes on to splitting. Other errors leave the count as it is.
        if (!error.refusesData() || ++refusals_ < kKnownRefusals) throw;
    }
    refusals_ = 0;
    std::vector<ParkedChange> refused;
    isolateRefused(changes, refused);
    return refused;
}

// Halves what the server refuses until each refused record stands alone.
void MirrorPusher::isolateRefused(std::span<const MirrorChange> changes, std::vector<ParkedChange>& refused) {
    try {
        pushChanges(server_.get(), config_.schema, {changes.begin(), changes.end()}, outbox_.device);
        return;
    } catch (const ServerError& error) {
        if (!error.refusesData()) throw;
        if (changes.size() == 1) {
            const std::string message = error.what();
            refused.push_back({changes.front(), "the server refused it: " + message.substr(0, message.find('\n'))});
            return;
        }
    }
    const size_t half = changes.size() / 2;
    isolateRefused(changes.first(half), refused);
    isolateRefused(changes.subspan(half), refused);
}

void MirrorPusher::measureServerTimeQuietly() {
    try {
        measureServerTime(server_.get(), outbox_.serverTime);
    } catch (const std::exception& error) {
        fail(error);
    }
}

void MirrorPusher::run() {
    auto pause = pauses_.first;
    Doorbell& bell = *doorbell_;
    std::unique_lock lock(bell.mutex_);
    while (!stop_.raised()) {
        // Cleared before the push, so that a ring during it is kept for the next round.
        const bool due = std::exchange(bell.rung_, false);
        lock.unlock();
        const bool pushed = !due || pushOnce();
        lock.lock();
        if (!pushed) {
            // Only stopping cuts this pause short, not a ring; with the default pauses it grows
            // 500 ms, 1 s, 2 s, up to 30 s.
            bell.rang_.wait_for(lock, pause, [this] { return stop_.raised(); });
            pause = std::min(pause * 2, pauses_.longest);
            bell.rung_ = true;
            continue;
        }
        pause = pauses_.first;
        bell.rang_.wait(lock, [&] { return stop_.raised() || bell.rung_; });
        bell.rang_.wait_until(lock, nextPush_, [this] { return stop_.raised(); });
    }
    lock.unlock();
    disconnect();
}

}  // namespace norv
