#pragma once
// Two simulated devices ("deviceA", "deviceB") over one shared record set, with the operations
// that let both catch up, cut them off and reconnect them. A plain value: copies refer to the
// same three objects.

#include "NorvSyncLib/memory/SimulatedSyncStore.hpp"

namespace norv {

struct SyncPair {
    // A new shared set whose propagation delay is `syncDelay`, and two devices on it.
    SyncPair(asio::any_io_executor executor, std::chrono::nanoseconds syncDelay);

    // Drains device A's sync tasks, then B's, then refreshes A, then B from the shared set.
    asio::awaitable<void> waitForSync() const;
    // Cuts both devices off from the shared set / reconnects them (nothing is replayed).
    asio::awaitable<void> partition() const;
    asio::awaitable<void> heal() const;

    std::shared_ptr<SimulatedSyncStore> deviceA;
    std::shared_ptr<SimulatedSyncStore> deviceB;
    std::shared_ptr<SharedSyncBacking> backing;
};

}  // namespace norv
