#include "NorvSyncLib/mirror/MirrorPusher.hpp"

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
        }
        const OutboxBatch batch = outbox_.oldest(kBatchChanges);
        if (batch.lastId == 0) return true;
        const auto began = std::chrono::steady_clock::now();
        pushChanges(server_.get(), config_.schema, batch.changes, outbox_.device);
        nextPush_ = batch.changes.size() >= kManyChanges ? began + kPushSpacing : began;
        outbox_.removeThrough(batch.lastId);
        markSucceeded();
        doorbell_->ring();  // more may wait
        return true;
    } catch (const std::exception& error) {
        fail(error);
        return false;
    }
}

void MirrorPusher::run() {
    auto pause = pauses_.first;
    Doorbell& bell = *doorbell_;
    std::unique_lock lock(bell.mutex_);
    while (!stop_.raised()) {
        const bool due = std::exchange(bell.rung_, false);
        lock.unlock();
        const bool pushed = !due || pushOnce();
        lock.lock();
        if (!pushed) {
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
