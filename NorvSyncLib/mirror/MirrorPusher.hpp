#pragma once
// Ships the local outbox to the mirror's server on a thread of its own: a batch at a time, each in
// one server transaction, removed from the outbox only after that transaction committed. While the
// server cannot be reached it retries with a growing pause; local writes never wait for it.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/mirror/ServerChanges.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norv {

struct OutboxEntry {
    std::int64_t id = 0;  // rising in the order the changes were made
    MirrorChange change;
};

// The local side the pusher works on; both are called on the pusher's thread.
struct Outbox {
    std::function<std::vector<OutboxEntry>(size_t limit)> oldest;  // in id order
    std::function<void(std::int64_t lastId)> removeThrough;        // every entry up to lastId
};

struct PusherState {
    bool connected = false;
    std::optional<std::chrono::system_clock::time_point> lastPush;
    std::string lastError;  // empty after a push that succeeded
};

class MirrorPusher {
public:
    struct Pauses {
        std::chrono::milliseconds first{500};
        std::chrono::milliseconds longest{30000};
    };
    static constexpr size_t kBatchChanges = 500;

    MirrorPusher(MirrorConfig config, Outbox outbox, std::function<void(const std::string&)> log, Pauses pauses);
    ~MirrorPusher();  // stops the thread; what is not pushed stays in the outbox
    MirrorPusher(const MirrorPusher&) = delete;
    MirrorPusher& operator=(const MirrorPusher&) = delete;

    // There are new entries: push them now rather than at the next pause's end.
    void wake();
    PusherState state() const;

private:
    void run();
    bool pushOnce();  // false when it failed; true when the outbox is empty or a batch went out
    void disconnect();

    MirrorConfig config_;
    Outbox outbox_;
    std::function<void(const std::string&)> log_;
    Pauses pauses_;
    PGconn* server_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool pending_ = true;
    bool stopping_ = false;
    PusherState state_;
    std::thread thread_;
};

}  // namespace norv
