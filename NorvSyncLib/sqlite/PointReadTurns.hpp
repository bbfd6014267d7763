#pragma once
// Point reads (a record, a session) that arrive in one turn of their caller's event loop are read
// together, in one read transaction, when the turn ends: taking and dropping a read transaction's
// shared-memory locks costs more than a point read itself. A turn of several reads gives half of
// them to a helper thread of its own when it is free, so that a burst of reads uses a second core
// while the loop reads the rest. A turn of one read costs one more step of the loop than reading
// at once did, no thread switch.
//
// Each read's snapshot starts after the turn in which it arrived, so it sees every write answered
// before it was asked for.

#include "NorvSyncLib/sqlite/ReadConnections.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace norv {

class PointRead {
public:
    virtual ~PointRead() = default;
    // Reads and keeps what it found or how it failed.
    virtual void run(sqlite::Database& db) noexcept = 0;
    virtual void fail(std::exception_ptr failure) noexcept = 0;
    // On executor(): hands the outcome to the caller.
    virtual void deliver() = 0;
    virtual asio::any_io_executor executor() const = 0;
};

class PointReadTurns : public std::enable_shared_from_this<PointReadTurns> {
public:
    explicit PointReadTurns(ReadConnections& readers) : readers_(readers) {}
    // Waits for the helper's reads; reads still waiting for their turn are dropped unanswered.
    ~PointReadTurns();
    PointReadTurns(const PointReadTurns&) = delete;
    PointReadTurns& operator=(const PointReadTurns&) = delete;

    // Any thread: queues `read` for the end of its executor's current turn.
    void add(std::unique_ptr<PointRead> read);

    // A turn of at least this many reads shares them with the helper.
    static constexpr size_t kSharedFrom = 4;

private:
    using Reads = std::vector<std::unique_ptr<PointRead>>;

    static asio::any_io_executor loopOf(const PointRead& read);
    void endTurn();
    void postAlone(std::unique_ptr<PointRead> read);
    void readTogether(Reads& reads) noexcept;

    ReadConnections& readers_;
    std::mutex mutex_;
    std::optional<asio::any_io_executor> turn_;  // whose turn collects `waiting_`
    Reads waiting_;
    std::atomic<bool> helperBusy_{false};
    asio::thread_pool helper_{1};
};

}  // namespace norv
