#include "NorvSyncLib/memory/SyncPair.hpp"

namespace norv {

SyncPair::SyncPair(asio::any_io_executor executor, std::chrono::nanoseconds syncDelay)
    : backing(std::make_shared<SharedSyncBacking>(executor, syncDelay)) {
    deviceA = std::make_shared<SimulatedSyncStore>(executor, "deviceA", backing);
    deviceB = std::make_shared<SimulatedSyncStore>(executor, "deviceB", backing);
}

namespace {

// Takes the devices by value, so that the catch-up does not depend on the pair it came from.
asio::awaitable<void> catchUp(std::shared_ptr<SimulatedSyncStore> a, std::shared_ptr<SimulatedSyncStore> b) {
    co_await a->drainSyncTasks();
    co_await b->drainSyncTasks();
    co_await a->pull();
    co_await b->pull();
}

}  // namespace

asio::awaitable<void> SyncPair::waitForSync() const { return catchUp(deviceA, deviceB); }

asio::awaitable<void> SyncPair::partition() const { return backing->setPartitioned(true); }

asio::awaitable<void> SyncPair::heal() const { return backing->setPartitioned(false); }

}  // namespace norv
