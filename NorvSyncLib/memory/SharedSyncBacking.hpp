#pragma once
// The record set that simulated devices share through a pretend cloud: the records keyed by
// uuid, how long a device's change travels before it lands here, and a partition switch that
// cuts the devices off. A single-owner object: its operations run one at a time on its own
// strand; call from any thread.

#include "NorvSyncLib/memory/SyncChange.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace norv {

class SharedSyncBacking {
public:
    using Records = std::unordered_map<std::string, TransactionDTO>;
    static constexpr std::chrono::nanoseconds kDefaultSyncDelay = std::chrono::milliseconds(100);

    // Empty, not partitioned, with the given propagation delay.
    explicit SharedSyncBacking(asio::any_io_executor executor, std::chrono::nanoseconds syncDelay = kDefaultSyncDelay);
    ~SharedSyncBacking();
    SharedSyncBacking(const SharedSyncBacking&) = delete;
    SharedSyncBacking& operator=(const SharedSyncBacking&) = delete;

    // A copy of the records at this moment.
    asio::awaitable<Records> readAll();
    // Stores or removes one record; the change applied last wins, and the partition is not looked at.
    asio::awaitable<void> apply(SyncChange change);
    asio::awaitable<void> setPartitioned(bool partitioned);
    asio::awaitable<bool> isPartitioned();
    asio::awaitable<std::chrono::nanoseconds> syncDelay();
    asio::awaitable<void> setSyncDelay(std::chrono::nanoseconds delay);

    // What a device reads once per change: whether it is cut off, and if not, the delay to use.
    struct Route {
        bool partitioned;
        std::chrono::nanoseconds delay;
    };
    asio::awaitable<Route> route();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norv
