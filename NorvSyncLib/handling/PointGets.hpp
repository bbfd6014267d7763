#pragma once
// What a store may offer beside the contract: looking up one transaction with a callback instead
// of a coroutine. `get` is the daemon's most frequent request, and its coroutine frames (the
// request's task, the method's call, the store's read) cost the event loop more than the look-up.

#include "NorvSyncLib/protocol/Records.hpp"

#include <asio/any_io_executor.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace norv {

class PointGets {
public:
    // The failure, or the record (empty when there is none), as SyncStore::get gives them.
    using Done = std::function<void(std::exception_ptr failure, std::optional<TransactionDTO> record)>;

    virtual ~PointGets() = default;
    // Looks up the transaction with that key as SyncStore::get does; calls `done` on `executor`.
    virtual void getThen(std::string uuid, asio::any_io_executor executor, Done done) = 0;
};

}  // namespace norv
