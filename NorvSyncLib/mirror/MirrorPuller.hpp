#pragma once
// Brings other devices' changes from the mirror's server, on a thread of its own: everything
// numbered after the last number applied here, when it connects, whenever the server notifies
// that a push arrived, and now and then in case a notification was lost. Each pull also tells
// whether the server is still the one this store shares a history with (see
// MirrorLedger::meetServer). When it has pulled everything, and then now and then while idle, it
// verifies that this store holds what the server holds, and repairs what differs. While the
// server cannot be reached it retries with a growing pause.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/mirror/ServerClock.hpp"
#include "NorvSyncLib/mirror/ServerChanges.hpp"
#include "NorvSyncLib/mirror/ServerConnection.hpp"
#include "NorvSyncLib/mirror/Verification.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norv {

// The local side the puller works on; all are called on the puller's thread.
struct Inbox {
    // Told the server's id and newest number with every pull; true when the store started over
    // with this server (from number 0).
    std::function<bool(const std::string& serverId, std::int64_t newestNumber)> meetServer;
    std::function<std::int64_t()> lastNumber;  // the number pulled up to; 0 at first
    // Applies the batch and keeps the number it reaches, in one local transaction.
    std::function<void(const std::vector<MirrorChange>&, std::int64_t lastNumber)> apply;
    std::string device;  // this device's own changes are not pulled back
    // Verification; without digestAtRest the puller does not verify.
    LocalReplica replica;
    // Told true when this device had pulled less than the server's purge floor (it may have
    // missed deletions), false once a verification has compared.
    std::function<void(bool missed)> noteMissedDeletions;
    ClockSide serverTime;  // measured on each connection
};

// What the last verifications found.
struct VerificationState {
    std::optional<std::chrono::system_clock::time_point> verifiedAt;  // the last one that compared
    bool inStep = false;       // it found nothing to repair
    std::int64_t repaired = 0;  // records moved by the last repair
};

class MirrorPuller : public ServerLink {
public:
    static constexpr int kBatchChanges = 1000;
    // After a verification that could not compare (changes on their way), or that repaired, the
    // next comes this soon; while the server keeps moving on, later and later up to the
    // configured period.
    static constexpr std::chrono::seconds kVerifySoon{2};
    // Tombstones are removed once every device seen within this long has pulled them.
    static constexpr std::chrono::hours kTombstonesKept{90 * 24};
    // How often a device tells the server how far it has pulled, when nothing moved.
    static constexpr std::chrono::minutes kNotePulledEvery{10};

    MirrorPuller(MirrorConfig config, Inbox inbox, MirrorLog log, MirrorPauses pauses);
    ~MirrorPuller();
    MirrorPuller(const MirrorPuller&) = delete;
    MirrorPuller& operator=(const MirrorPuller&) = delete;

    // Ends the thread at once (idempotent).
    void stop();
    VerificationState verification() const;

private:
    void run();
    void connect();
    void pullAll();
    void notePulledIfDue();
    void purgeIfDue();
    void verifyIfDue();
    void verifyLater(std::chrono::seconds after);
    // Until another device's push is notified, or the timeout passes; false when stopping.
    bool waitForNews(std::chrono::milliseconds timeout);
    bool takeNews();  // true when a notification read so far came from another device
    std::chrono::milliseconds untilNextLook() const;

    Inbox inbox_;
    std::chrono::steady_clock::time_point nextVerify_{};  // the epoch: at once
    std::chrono::seconds verifyRetry_ = kVerifySoon;
    std::int64_t notedNumber_ = -1;
    std::chrono::steady_clock::time_point notedAt_{};
    mutable std::mutex verificationMutex_;
    VerificationState verification_;
    std::thread thread_;
};

}  // namespace norv
