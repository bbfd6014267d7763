#pragma once
// The one thread that writes the store file, through the only read-write connection. Writes that
// queue while a commit is in flight go together into the next transaction, each in a savepoint of
// its own: a failing write rolls back alone and keeps its own error, the others commit. Every
// write of a batch is answered only after the batch's COMMIT returned (with synchronous = FULL the
// write is then on disk); a failed COMMIT fails every write of the batch and keeps nothing of it.
// Answers go back in one hand-off per batch and executor. Any thread may queue.

#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace norv {

// One queued write: its body, its outcome and the caller waiting for it.
class WriteJob {
public:
    explicit WriteJob(size_t bytes) : bytes_(bytes) {}
    virtual ~WriteJob() = default;
    // Runs the body inside the batch's transaction; throws what the body throws.
    virtual void run(sqlite::Database& db) = 0;
    // Hands the outcome to the caller; called on executor().
    virtual void deliver() = 0;
    virtual asio::any_io_executor executor() const = 0;

    void fail(std::exception_ptr failure) { failure_ = std::move(failure); }
    bool failed() const { return failure_ != nullptr; }
    // About how many bytes the write carries: batches are bounded by it.
    size_t bytes() const { return bytes_; }
    // How many writes, from this one on, were queued as one group (1 for a write on its own).
    size_t groupSize() const { return groupSize_; }
    void setGroupSize(size_t size) { groupSize_ = size; }

protected:
    std::exception_ptr failure_;

private:
    size_t bytes_;
    size_t groupSize_ = 1;
};

// What the store checks and notes around each commit, on the writer's thread.
struct CommitHooks {
    // Just after BEGIN, before the batch's first write.
    std::function<void(sqlite::Database&)> began;
    // Inside the transaction, just before COMMIT; what it throws fails the whole batch, and
    // nothing of the batch stays.
    std::function<void(sqlite::Database&)> beforeCommit;
    // After a COMMIT that succeeded.
    std::function<void()> committed;
    // After the batch's answers were handed to their executors, committed or not.
    // Between batches, outside any transaction.
    std::function<void(sqlite::Database&)> delivered;
    // After any work (a batch or a task), when no write or task waits (for a short pause, after a
    // batch): a slice of deferred upkeep, in a transaction of its own. Returns whether more is
    // left; it is called again until nothing is, or other work comes first.
    std::function<bool(sqlite::Database&)> idle;
};

class GroupCommitWriter {
public:
    // Starts the thread; `db` is used only there from now on and must outlive the writer.
    explicit GroupCommitWriter(sqlite::Database& db, CommitHooks hooks = {});
    // Finishes every queued write and task, then ends the thread.
    ~GroupCommitWriter();
    GroupCommitWriter(const GroupCommitWriter&) = delete;
    GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;

    void write(std::unique_ptr<WriteJob> job);
    // Queues the jobs as one group, in order: a group is never split between batches, so that
    // one commit takes all of it or none (a job that fails is undone alone, as any).
    void write(std::vector<std::unique_ptr<WriteJob>> jobs);
    // Runs `task` on the writer's thread between batches, outside any transaction.
    void runBetweenBatches(std::function<void(sqlite::Database&)> task);
    // For a prompt stop: lets the batch in progress finish, fails every write that has not begun
    // (and any written later) with "NorvSync is stopping", drops the tasks, and ends the thread.
    void halt();

private:
    struct Work {
        std::vector<std::unique_ptr<WriteJob>> batch;
        std::vector<std::function<void(sqlite::Database&)>> tasks;
        bool idle = false;
    };

    void runThread();
    void awaitArrivalBriefly();
    void noteWaiting() { waiting_.store(queued_.size() + tasks_.size(), std::memory_order_release); }
    Work takeWork();
    void commitBatch(std::vector<std::unique_ptr<WriteJob>>& batch);
    size_t commitFrom(std::vector<std::unique_ptr<WriteJob>>& batch, size_t first);
    static void deliverAll(std::vector<std::unique_ptr<WriteJob>> batch);
    static void failAsStopping(std::vector<std::unique_ptr<WriteJob>> jobs);

    sqlite::Database& db_;
    CommitHooks hooks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<WriteJob>> queued_;
    std::vector<std::function<void(sqlite::Database&)>> tasks_;
    // How many writes and tasks wait; set under the lock, read without it while the writer waits.
    std::atomic<size_t> waiting_{0};
    bool stopping_ = false;
    bool halted_ = false;
    // Only the writer's thread touches these.
    bool idleWorkLeft_ = false;  // set by any work
    bool writesWentLast_ = false;
    std::thread thread_;
};

}  // namespace norv
