#pragma once
// Brings other devices' changes from the mirror's server, on a thread of its own: everything
// numbered after the last number applied here, when it connects and whenever the server notifies
// that a push arrived. While the server cannot be reached it retries with a growing pause.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/mirror/MirrorPusher.hpp"
#include "NorvSyncLib/mirror/ServerChanges.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norv {

// The local side the puller works on; both are called on the puller's thread.
struct Inbox {
    std::function<std::int64_t()> lastNumber;  // of the last change applied here; 0 at first
    // Applies the batch and keeps its last number, in one local transaction.
    std::function<void(const std::vector<MirrorChange>&)> apply;
};

struct PullerState {
    bool connected = false;
    std::optional<std::chrono::system_clock::time_point> lastPull;
    std::string lastError;
};

class MirrorPuller {
public:
    static constexpr int kBatchChanges = 500;

    MirrorPuller(MirrorConfig config, Inbox inbox, std::function<void(const std::string&)> log,
                 MirrorPusher::Pauses pauses);
    ~MirrorPuller();
    MirrorPuller(const MirrorPuller&) = delete;
    MirrorPuller& operator=(const MirrorPuller&) = delete;

    PullerState state() const;

private:
    void run();
    void connect();
    void pullAll();
    bool waitForNews(std::chrono::milliseconds timeout);  // false when stopping
    void fail(const std::exception& error);

    MirrorConfig config_;
    Inbox inbox_;
    std::function<void(const std::string&)> log_;
    MirrorPusher::Pauses pauses_;
    PGconn* server_ = nullptr;
    int stopFd_ = -1;
    mutable std::mutex mutex_;
    PullerState state_;
    std::thread thread_;
};

}  // namespace norv
