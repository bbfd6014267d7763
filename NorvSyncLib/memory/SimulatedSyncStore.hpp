#pragma once
// One simulated device over a SharedSyncBacking: the store contract over a local copy of the
// records. A local write is visible on the device at once and travels to the shared set in a
// background sync task that waits the shared set's delay (read when the change is made, on a
// monotonic timer); a change made while the shared set is partitioned is never sent. Reads see
// only the local copy until pull() refreshes it. Sessions do not take part: the session
// operations are empty.
//
// A single-owner object: operations run one at a time on the device's own strand; one that talks
// to the shared set suspends meanwhile. Call from any thread; sync tasks run on the executor.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/memory/SharedSyncBacking.hpp"

#include <exception>

namespace norv {

class SimulatedSyncStore final : public SyncStore {
public:
    // An empty local copy; the shared set is not read until pull().
    SimulatedSyncStore(asio::any_io_executor executor, std::string deviceID, std::shared_ptr<SharedSyncBacking> backing);
    ~SimulatedSyncStore() override;
    SimulatedSyncStore(const SimulatedSyncStore&) = delete;
    SimulatedSyncStore& operator=(const SimulatedSyncStore&) = delete;

    const std::string& deviceID() const { return deviceID_; }
    const std::shared_ptr<SharedSyncBacking>& backing() const { return backing_; }

    // Arms an error for the next record operation (list, get, upsert, delete, stats); an empty
    // pointer disarms.
    asio::awaitable<void> setError(std::exception_ptr error);
    // Replaces the whole local copy with the shared set's records.
    asio::awaitable<void> pull();
    // Waits, in start order, for the sync tasks recorded when it began, then forgets every task
    // (later ones still run to completion).
    asio::awaitable<void> drainSyncTasks();

    asio::awaitable<std::vector<TransactionDTO>> list(std::optional<Request::Params> params) override;
    asio::awaitable<std::optional<TransactionDTO>> get(std::string uuid) override;
    asio::awaitable<void> upsert(TransactionDTO record) override;
    asio::awaitable<bool> delete_(std::string uuid) override;
    asio::awaitable<Response::StatsPayload> stats() override;
    // Always empty, absent, nothing and false; the armed error stays armed.
    asio::awaitable<std::vector<SessionDTO>> listSessions() override;
    asio::awaitable<std::optional<SessionDTO>> getSession(std::string uuid) override;
    asio::awaitable<void> upsertSession(SessionDTO session) override;
    asio::awaitable<bool> deleteSession(std::string uuid) override;

    struct State;

private:
    const std::string deviceID_;
    const std::shared_ptr<SharedSyncBacking> backing_;
    std::shared_ptr<State> state_;
};

}  // namespace norv
