#pragma once
// Ships the local outbox to the mirror's server on a thread of its own: a batch at a time, each in
// one server statement, removed from the outbox only after the server committed it. While the
// server cannot be reached it retries with a growing pause; local writes never wait for it. A
// batch the server refuses (the data, not the connection) kKnownRefusals times in a row is split
// until the refused records are found: they are parked with the server's message, the rest ship.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/mirror/ServerChanges.hpp"
#include "NorvSyncLib/mirror/ServerClock.hpp"
#include "NorvSyncLib/mirror/ServerConnection.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace norv {

// The local side the pusher works on; both functions are called on the pusher's thread.
struct Outbox {
    std::function<OutboxBatch(size_t limit)> oldest;
    // The batch is on the server but for `refused`: it leaves the outbox, the refused are parked.
    std::function<void(const OutboxBatch& batch, const std::vector<ParkedChange>& refused)> finishPush;
    std::string device;  // this store's device id, named in each push's notification
    ClockSide serverTime;  // measured on each connection, and again when the server finds stamps ahead
};

// Rung when the outbox has new entries. Shared, so that a writer may ring it without caring
// whether the pusher still exists.
class Doorbell {
public:
    void ring() {
        {
            std::lock_guard lock(mutex_);
            rung_ = true;
        }
        rang_.notify_one();
    }

private:
    friend class MirrorPusher;
    std::mutex mutex_;
    std::condition_variable rang_;
    bool rung_ = true;  // the outbox may hold entries from before
};

class MirrorPusher : public ServerLink {
public:
    static constexpr size_t kBatchChanges = 2000;
    // After a push of many changes the next waits this long: under a stream of local writes each
    // push then carries more, and the server's commits (each a sync of its log, on a disk the
    // local store may share) stay few. A push of a few changes, or of a full batch (more wait
    // already), is followed at once.
    static constexpr std::chrono::milliseconds kPushSpacing{100};
    static constexpr size_t kManyChanges = 32;
    static constexpr int kKnownRefusals = 3;

    MirrorPusher(MirrorConfig config, Outbox outbox, MirrorLog log, MirrorPauses pauses);
    ~MirrorPusher();
    MirrorPusher(const MirrorPusher&) = delete;
    MirrorPusher& operator=(const MirrorPusher&) = delete;

    // Ring it when there are new entries: they go now rather than at the next pause's end.
    std::shared_ptr<Doorbell> doorbell() const { return doorbell_; }
    // Ends the thread at once (idempotent); what is not pushed stays in the outbox.
    void stop();

private:
    void run();
    bool pushOnce();  // false when it failed; true when the outbox is empty or a batch went out
    // The changes the server refused (none when all went), or throws when the push failed.
    std::vector<ParkedChange> push(const std::vector<MirrorChange>& changes);
    void isolateRefused(std::span<const MirrorChange> changes, std::vector<ParkedChange>& refused);
    void measureServerTimeQuietly();

    Outbox outbox_;
    int refusals_ = 0;  // pushes refused in a row
    std::chrono::steady_clock::time_point nextPush_{};
    std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
    std::thread thread_;
};

}  // namespace norv
