#include "NorvSyncLib/sqlite/GroupCommitWriter.hpp"

#include "NorvSyncLib/common/ProcessorDemand.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace norv {
namespace {

// A batch ends at whichever bound it reaches first, so that one commit's latency stays bounded.
constexpr size_t kMaxBatchWrites = 1024;
constexpr size_t kMaxBatchBytes = 8 << 20;
constexpr std::chrono::milliseconds kIdlePause{20};
constexpr std::chrono::microseconds kWatchAfterBatch{200};

void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Undoes a failed write's savepoint. False when the whole transaction is gone (SQLite rolls back
// everything after some errors, such as a full disk), so that nothing of the batch so far stays.
// Statements of every write, prepared once rather than parsed each time.
void run(sqlite::Database& db, const char* sql) { db.prepared(sql)->run(); }

bool undoSavepoint(sqlite::Database& db) {
    if (sqlite3_get_autocommit(db.handle())) return false;
    try {
        run(db, "ROLLBACK TO one_write");
        run(db, "RELEASE one_write");
        return true;
    } catch (const sqlite::SqliteError&) {
        return false;
    }
}

// A copy of the error for one more waiter: waiters resume on threads of their own, and none of
// them should share an exception object with another.
std::exception_ptr copyOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const sqlite::SqliteError& error) {
        return std::make_exception_ptr(sqlite::SqliteError(error.code(), error.what()));
    } catch (const std::exception& error) {
        return std::make_exception_ptr(std::runtime_error(error.what()));
    } catch (...) {
        return std::make_exception_ptr(std::runtime_error("The operation couldn\u2019t be completed."));
    }
}

void rollbackQuietly(sqlite::Database& db) {
    if (sqlite3_get_autocommit(db.handle())) return;
    try {
        run(db, "ROLLBACK");
    } catch (const sqlite::SqliteError&) {
        // Nothing is left to undo.
    }
}

}  // namespace

GroupCommitWriter::GroupCommitWriter(sqlite::Database& db, CommitHooks hooks)
    : db_(db), hooks_(std::move(hooks)), thread_([this] { runThread(); }) {}

GroupCommitWriter::~GroupCommitWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void GroupCommitWriter::write(std::unique_ptr<WriteJob> job) {
    std::vector<std::unique_ptr<WriteJob>> jobs;
    jobs.push_back(std::move(job));
    write(std::move(jobs));
}

void GroupCommitWriter::write(std::vector<std::unique_ptr<WriteJob>> jobs) {
    {
        std::lock_guard lock(mutex_);
        if (!halted_) {
            if (!jobs.empty()) jobs.front()->setGroupSize(jobs.size());
            for (auto& job : jobs) queued_.push_back(std::move(job));
            noteWaiting();
            wake_.notify_one();
            return;
        }
    }
    failAsStopping(std::move(jobs));
}

void GroupCommitWriter::halt() {
    std::vector<std::unique_ptr<WriteJob>> dropped;
    {
        std::lock_guard lock(mutex_);
        halted_ = true;
        for (auto& job : queued_) dropped.push_back(std::move(job));
        queued_.clear();
        tasks_.clear();
        noteWaiting();
        wake_.notify_one();
    }
    failAsStopping(std::move(dropped));
    if (thread_.joinable()) thread_.join();
}

void GroupCommitWriter::failAsStopping(std::vector<std::unique_ptr<WriteJob>> jobs) {
    const auto stopping = std::make_exception_ptr(std::runtime_error("NorvSync is stopping"));
    for (auto& job : jobs) job->fail(copyOf(stopping));
    deliverAll(std::move(jobs));
}

void GroupCommitWriter::runBetweenBatches(std::function<void(sqlite::Database&)> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    noteWaiting();
    wake_.notify_one();
}

void GroupCommitWriter::runThread() {
    while (true) {
        Work work = takeWork();
        const ProcessorDemand working;
        if (work.idle) {
            idleWorkLeft_ = hooks_.idle(db_);
            writesWentLast_ = false;
            continue;
        }
        if (work.batch.empty() && work.tasks.empty()) return;  // stopping, and nothing is left
        idleWorkLeft_ = true;
        for (auto& task : work.tasks) task(db_);
        if (work.batch.empty()) continue;
        writesWentLast_ = true;
        commitBatch(work.batch);
        deliverAll(std::move(work.batch));
        if (hooks_.delivered) hooks_.delivered(db_);
        awaitArrivalBriefly();
    }
}

// A client that writes one record after another sends its next write about a hundred
// microseconds after the last answer left (the answer's way out, the request's way in), and a
// thread asleep on a condition variable takes tens of microseconds more to wake (more on a
// virtual machine). Watching the queue that long after a batch costs less than the sleep and the
// wake-up it saves; a process allowed one processor only would keep that processor from the very
// thread that brings the write, so there the writer sleeps at once.
void GroupCommitWriter::awaitArrivalBriefly() {
    if (!anotherProcessorAllowed()) return;
    const auto until = std::chrono::steady_clock::now() + kWatchAfterBatch;
    while (waiting_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) pauseBriefly();
}

GroupCommitWriter::Work GroupCommitWriter::takeWork() {
    std::unique_lock lock(mutex_);
    const auto workCame = [this] { return stopping_ || halted_ || !queued_.empty() || !tasks_.empty(); };
    Work work;
    if (hooks_.idle && idleWorkLeft_) {
        // Idle upkeep waits for a pause after writes, so that writes sent one after another never
        // wait for it; its slices follow each other (and the tasks that come between) at once.
        const auto pause = writesWentLast_ ? kIdlePause : std::chrono::milliseconds(0);
        if (!wake_.wait_for(lock, pause, workCame)) {
            work.idle = true;
            return work;
        }
    } else {
        wake_.wait(lock, workCame);
    }
    if (halted_) return work;
    work.tasks.swap(tasks_);
    size_t bytes = 0;
    while (!queued_.empty()) {
        const size_t group = std::min(queued_.front()->groupSize(), queued_.size());
        size_t groupBytes = 0;
        for (size_t i = 0; i < group; ++i) groupBytes += queued_[i]->bytes();
        const bool fits = work.batch.size() + group <= kMaxBatchWrites && bytes + groupBytes <= kMaxBatchBytes;
        if (!work.batch.empty() && !fits) break;
        bytes += groupBytes;
        for (size_t i = 0; i < group; ++i) {
            work.batch.push_back(std::move(queued_.front()));
            queued_.pop_front();
        }
    }
    noteWaiting();
    return work;
}

void GroupCommitWriter::commitBatch(std::vector<std::unique_ptr<WriteJob>>& batch) {
    size_t next = 0;
    while (next < batch.size()) next = commitFrom(batch, next);
}

// One transaction over the batch from `first` on. Returns where the next transaction starts: the
// end, or just past a write whose failure took the whole transaction with it.
size_t GroupCommitWriter::commitFrom(std::vector<std::unique_ptr<WriteJob>>& batch, size_t first) {
    auto failFrom = [&](size_t from, size_t to, const std::exception_ptr& failure) {
        for (size_t i = from; i < to; ++i) {
            if (!batch[i]->failed()) batch[i]->fail(copyOf(failure));
        }
    };
    try {
        run(db_, "BEGIN IMMEDIATE");
        if (hooks_.began) hooks_.began(db_);
    } catch (...) {
        rollbackQuietly(db_);
        failFrom(first, batch.size(), std::current_exception());
        return batch.size();
    }
    for (size_t i = first; i < batch.size(); ++i) {
        try {
            run(db_, "SAVEPOINT one_write");
            batch[i]->run(db_);
            run(db_, "RELEASE one_write");
        } catch (...) {
            batch[i]->fail(std::current_exception());
            if (!undoSavepoint(db_)) {
                rollbackQuietly(db_);
                failFrom(first, i, std::current_exception());
                return i + 1;
            }
        }
    }
    try {
        if (hooks_.beforeCommit) hooks_.beforeCommit(db_);
        run(db_, "COMMIT");
    } catch (...) {
        rollbackQuietly(db_);
        failFrom(first, batch.size(), std::current_exception());
        return batch.size();
    }
    if (hooks_.committed) hooks_.committed();
    return batch.size();
}

// One hand-off per run of writes whose callers share an executor.
void GroupCommitWriter::deliverAll(std::vector<std::unique_ptr<WriteJob>> batch) {
    for (size_t i = 0; i < batch.size();) {
        const auto executor = batch[i]->executor();
        std::vector<std::unique_ptr<WriteJob>> group;
        while (i < batch.size() && batch[i]->executor() == executor) group.push_back(std::move(batch[i++]));
        asio::post(executor, [group = std::move(group)]() mutable {
            for (auto& job : group) job->deliver();
        });
    }
}

}  // namespace norv
