#pragma once
// The store's internals shared by its operation files: the connection, the one thread that owns
// it, and the way an operation body is run there. Only the store's own .cpp files include this.

#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/store/Models.hpp"
#include "NorvSyncLib/store/RemoteChangeWatcher.hpp"
#include "NorvSyncLib/store/Sqlite.hpp"

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace norv {

// One thread that runs posted jobs in order. A job is queued and signalled under the queue's
// lock, so a poster is done with the queue before the job can run, and destroying the thread
// right after a job's result arrived never frees the queue under a poster.
class StoreThread {
public:
    StoreThread();
    // Runs the jobs already queued, then ends the thread.
    ~StoreThread();
    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;

    template <class Job>
    void post(Job job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::make_unique<QueuedJob<Job>>(std::move(job)));
        wake_.notify_one();
    }

private:
    struct Queued {
        virtual ~Queued() = default;
        virtual void run() = 0;
    };
    template <class Job>
    struct QueuedJob final : Queued {
        explicit QueuedJob(Job job) : job(std::move(job)) {}
        void run() override { job(); }
        Job job;
    };

    void runJobs();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Queued>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

struct DataStore::Impl {
    explicit Impl(const std::string& path);
    ~Impl();

    // Runs body(db) on the store's thread and hands its result or exception to the awaiting
    // caller, resumed on the caller's own executor.
    template <class Body>
    auto run(Body body) -> asio::awaitable<decltype(body(std::declval<sqlite::Database&>()))> {
        using Result = decltype(body(std::declval<sqlite::Database&>()));
        if constexpr (std::is_void_v<Result>) {
            return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
                [this, body = std::move(body)](auto handler) mutable {
                    thread.post([this, body = std::move(body), handler = std::move(handler)]() mutable {
                        std::exception_ptr failure;
                        try {
                            body(db);
                        } catch (...) {
                            failure = std::current_exception();
                        }
                        deliver(std::move(handler), std::move(failure));
                    });
                },
                asio::use_awaitable);
        } else {
            return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
                [this, body = std::move(body)](auto handler) mutable {
                    thread.post([this, body = std::move(body), handler = std::move(handler)]() mutable {
                        std::exception_ptr failure;
                        Result result{};
                        try {
                            result = body(db);
                        } catch (...) {
                            failure = std::current_exception();
                        }
                        deliver(std::move(handler), std::move(failure), std::move(result));
                    });
                },
                asio::use_awaitable);
        }
    }

    // Everything is moved on, so that the store's thread keeps no reference to a result or an
    // exception once the caller has it.
    template <class Handler, class... Values>
    static void deliver(Handler handler, Values&&... values) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler), ... values = std::move(values)]() mutable {
            handler(std::move(values)...);
        });
    }

    void checkForRemoteChange();

    std::string path;
    sqlite::Database db;
    std::function<void()> onRemoteChange;
    std::int64_t lastDataVersion = 0;
    std::atomic<bool> checkQueued{false};
    StoreThread thread;
    std::unique_ptr<RemoteChangeWatcher> watcher;
};

// Row access shared by the operation files.
namespace rows {

std::string uuidBlob(const Uuid& uuid);
Uuid uuidFrom(const std::string& blob);
std::optional<Uuid> optionalUuidFrom(const sqlite::Statement& row, int column);
// The row id of the first row of `table` (a fixed name of ours) with that key, if any.
std::optional<std::int64_t> findRow(sqlite::Database& db, const char* table, const Uuid& uuid);
std::int64_t micros(TimePoint instant);
TimePoint instantFrom(std::int64_t micros);

}  // namespace rows

}  // namespace norv
