#pragma once
// Read-only connections to the store file, lent out one per read. In WAL mode a reader sees the
// last committed state and never waits for the writer, not even for its fsync. Any thread may
// borrow; a connection is used by one borrower at a time and returns when the loan ends.

#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norv {

class ReadConnections {
public:
    using Setup = std::function<void(sqlite::Database&)>;

    // Opens nothing yet; `setup` runs once on every connection opened (functions, pragmas).
    ReadConnections(std::string path, Setup setup);
    ReadConnections(const ReadConnections&) = delete;
    ReadConnections& operator=(const ReadConnections&) = delete;

    class Loan {
    public:
        Loan(ReadConnections& owner, std::unique_ptr<sqlite::Database> db) : owner_(owner), db_(std::move(db)) {}
        ~Loan() { owner_.giveBack(std::move(db_)); }
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        sqlite::Database& operator*() const { return *db_; }

    private:
        ReadConnections& owner_;
        std::unique_ptr<sqlite::Database> db_;
    };

    // An idle connection, or a new one; throws sqlite::SqliteError when none can be opened.
    Loan borrow() { return Loan(*this, take()); }

    // The same without a scope, for a read that spans many calls: hand it back when done.
    std::unique_ptr<sqlite::Database> take();
    void giveBack(std::unique_ptr<sqlite::Database> db);

    // A long read goes on in slices, each a read transaction of its own. Slices back to back
    // would always hold some snapshot, and a checkpoint could then never take in the whole log for
    // it to start again: the writer tells when readers held its checkpoint back, and until its next
    // checkpoint takes in everything (at most kLongestCheckpointWait) a long read waits before its
    // next slice.
    void checkpointHeldBack();
    void checkpointTookEverything();
    void waitForCheckpoint();
    static constexpr std::chrono::milliseconds kLongestCheckpointWait{50};

private:
    const std::string path_;
    const Setup setup_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<sqlite::Database>> idle_;
    std::mutex checkpointMutex_;
    std::condition_variable checkpointDone_;
    std::chrono::steady_clock::time_point checkpointWanted_{};
};

}  // namespace norv
