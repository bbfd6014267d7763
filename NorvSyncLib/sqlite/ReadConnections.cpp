/*
 * Keeps a small stack of opened read-only connections for reuse, and lets long reads pause for the
 * writer's checkpoint. The two parts share no state and have a mutex each.
 */
#include "NorvSyncLib/sqlite/ReadConnections.hpp"

namespace norv {

// Idle connections kept for reuse; more may be lent at once, the rest close on return.
constexpr size_t kKeptIdle = 4;

ReadConnections::ReadConnections(std::string path, Setup setup) : path_(std::move(path)), setup_(std::move(setup)) {}

std::unique_ptr<sqlite::Database> ReadConnections::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
    }
    // Opened after the lock is released, so a slow open or setup does not hold up other borrowers.
    // If setup_ throws, the new connection is closed.
    auto db = std::make_unique<sqlite::Database>(path_, sqlite::Database::Access::readOnly);
    setup_(*db);
    return db;
}

void ReadConnections::giveBack(std::unique_ptr<sqlite::Database> db) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptIdle) idle_.push_back(std::move(db));
}

void ReadConnections::checkpointHeldBack() {
    std::lock_guard lock(checkpointMutex_);
    checkpointWanted_ = std::chrono::steady_clock::now() + kLongestCheckpointWait;
}

void ReadConnections::checkpointTookEverything() {
    {
        std::lock_guard lock(checkpointMutex_);
        checkpointWanted_ = {};
    }
    checkpointDone_.notify_all();
}

void ReadConnections::waitForCheckpoint() {
    std::unique_lock lock(checkpointMutex_);
    // Copied, so that a later checkpointHeldBack() cannot prolong this wait: held back at 100 ms,
    // it ends at about 150 ms even if the deadline moves to 180. The zero time means no checkpoint
    // is wanted and returns at once.
    const auto until = checkpointWanted_;
    checkpointDone_.wait_until(lock, until, [&] {
        return checkpointWanted_ == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() >= until;
    });
}

}  // namespace norv
