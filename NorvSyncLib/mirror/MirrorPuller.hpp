#pragma once
// Brings other devices' changes from the mirror's server, on a thread of its own: everything
// numbered after the last number applied here, when it connects, whenever the server notifies
// that a push arrived, and now and then in case a notification was lost. While the server cannot
// be reached it retries with a growing pause.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/mirror/MirrorPusher.hpp"
#include "NorvSyncLib/mirror/ServerChanges.hpp"
#include "NorvSyncLib/mirror/ServerConnection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norv {

// The local side the puller works on; all are called on the puller's thread.
struct Inbox {
    // Told the server's id on every connection, before anything is pulled: a server not met
    // before means starting over from number 0 (and giving it every local record).
    std::function<void(const std::string& serverId)> meetServer;
    std::function<std::int64_t()> lastNumber;  // the number pulled up to; 0 at first
    // Applies the batch and keeps the number it reaches, in one local transaction.
    std::function<void(const std::vector<MirrorChange>&, std::int64_t lastNumber)> apply;
    std::string device;  // this device's own changes are not pulled back
};

class MirrorPuller : public ServerLink {
public:
    static constexpr int kBatchChanges = 500;

    MirrorPuller(MirrorConfig config, Inbox inbox, MirrorLog log, MirrorPauses pauses);
    ~MirrorPuller();
    MirrorPuller(const MirrorPuller&) = delete;
    MirrorPuller& operator=(const MirrorPuller&) = delete;

    // Ends the thread at once (idempotent).
    void stop();

private:
    void run();
    void connect();
    void pullAll();
    // Until another device's push is notified, or the timeout passes; false when stopping.
    bool waitForNews(std::chrono::milliseconds timeout);
    bool takeNews();  // true when a notification read so far came from another device

    Inbox inbox_;
    std::thread thread_;
};

}  // namespace norv
