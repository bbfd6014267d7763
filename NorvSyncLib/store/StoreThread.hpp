#pragma once
// The store's internals shared by its operation files: the connection, the thread that owns it,
// and the way an operation body is run there. Only the store's own .cpp files include this.

#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/store/Models.hpp"
#include "NorvSyncLib/store/RemoteChangeWatcher.hpp"
#include "NorvSyncLib/store/Sqlite.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

namespace norv {

struct DataStore::Impl {
    explicit Impl(const std::string& path);
    ~Impl();

    // Runs body(db) on the store's thread and hands its result or exception to the awaiting caller.
    template <class Body>
    auto run(Body body) -> asio::awaitable<decltype(body(std::declval<sqlite::Database&>()))> {
        using Result = decltype(body(std::declval<sqlite::Database&>()));
        return asio::co_spawn(
            io, [this, body = std::move(body)]() -> asio::awaitable<Result> { co_return body(db); },
            asio::use_awaitable);
    }

    void checkForRemoteChange();

    std::string path;
    sqlite::Database db;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::thread thread;
    std::function<void()> onRemoteChange;
    std::int64_t lastDataVersion = 0;
    std::atomic<bool> checkQueued{false};
    std::unique_ptr<RemoteChangeWatcher> watcher;
};

// Row access shared by the operation files.
namespace rows {

std::string uuidBlob(const Uuid& uuid);
Uuid uuidFrom(const std::string& blob);
std::optional<Uuid> optionalUuidFrom(const sqlite::Statement& row, int column);
std::int64_t micros(TimePoint instant);
TimePoint instantFrom(std::int64_t micros);

}  // namespace rows

}  // namespace norv
