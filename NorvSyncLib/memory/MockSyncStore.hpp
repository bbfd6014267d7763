#pragma once
// The in-memory stores (memory/): a store with fault injection, and two devices that sync through
// a shared set (SimulatedSyncStore, SharedSyncBacking, SyncPair), for programs that embed the
// library.
//
// This header: an in-memory implementation of the store contract with fault injection: an armed error that the
// next contract operation throws once, a delay that every transaction upsert waits on a monotonic
// timer, and an observer of every stored transaction. Records are kept whole, as received.
//
// A single-owner object: every operation runs on the store's own strand, one at a time; an
// upsert waiting out its delay lets the other operations run meanwhile. Call from any thread;
// the object must outlive the operations it has started.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/memory/MockSyncError.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>

namespace norv {

class MockSyncStore final : public SyncStore {
public:
    using UpsertObserver = std::function<void(const TransactionDTO&)>;

    // The store runs its operations on a strand of `executor`.
    explicit MockSyncStore(asio::any_io_executor executor);
    ~MockSyncStore() override;
    MockSyncStore(const MockSyncStore&) = delete;
    MockSyncStore& operator=(const MockSyncStore&) = delete;

    // Arms an error (any exception); an empty pointer disarms.
    asio::awaitable<void> setError(std::exception_ptr error);
    asio::awaitable<void> setError(MockSyncError error);
    // Sets or clears the delay that each transaction upsert waits before storing.
    asio::awaitable<void> setUpsertDelay(std::optional<std::chrono::nanoseconds> delay);
    // Sets or clears the observer, called on the store's strand with every stored transaction
    // before upsert returns; it must not wait on the store.
    asio::awaitable<void> setOnUpsert(UpsertObserver observer);
    // Stores the records in order (a later duplicate key wins); ignores the armed error, the
    // delay and the observer.
    asio::awaitable<void> seed(std::vector<TransactionDTO> records);
    asio::awaitable<void> seedSession(SessionDTO session);

    // Read access to the store's fields.
    asio::awaitable<std::unordered_map<std::string, TransactionDTO>> transactions();
    asio::awaitable<std::unordered_map<std::string, SessionDTO>> sessions();
    asio::awaitable<bool> hasArmedError();
    asio::awaitable<std::optional<std::chrono::nanoseconds>> upsertDelay();

    // The contract. Each first throws (and disarms) the armed error. upsert throws
    // asio::error::operation_aborted as std::system_error when its delay is cancelled, and then
    // stores nothing.
    asio::awaitable<std::vector<TransactionDTO>> list(std::optional<Request::Params> params) override;
    asio::awaitable<std::optional<TransactionDTO>> get(std::string uuid) override;
    asio::awaitable<void> upsert(TransactionDTO record) override;
    asio::awaitable<bool> delete_(std::string uuid) override;
    asio::awaitable<Response::StatsPayload> stats() override;
    asio::awaitable<std::vector<SessionDTO>> listSessions() override;
    asio::awaitable<std::optional<SessionDTO>> getSession(std::string uuid) override;
    asio::awaitable<void> upsertSession(SessionDTO session) override;
    asio::awaitable<bool> deleteSession(std::string uuid) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norv
