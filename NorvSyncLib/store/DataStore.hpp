#pragma once
// The persistent store: the store contract over one SQLite file. Every operation runs on the
// store's own thread, one at a time, inside one SQL transaction that commits when the operation
// succeeds and rolls back entirely when anything in it fails; callers on any thread await the
// result without blocking. Commits made to the file by other processes are announced through
// the remote-change callback.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/store/DataStoreError.hpp"

#include <functional>
#include <memory>
#include <string>

namespace norv {

class DataStore final : public SyncStore {
public:
    // Opens the store file, creating it (readable by its owner only) when missing. Throws
    // std::runtime_error with a readable reason when the file cannot be opened or is not a store
    // of a version this code reads. The file's directory must exist.
    explicit DataStore(const std::string& path);
    // Finishes the operation in progress, stops the store's threads and closes the file.
    ~DataStore() override;
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    // Starts watching the file: `onRemoteChange` runs on the store's thread once for each
    // detected batch of commits by another process; the store's own commits never trigger it.
    void watchRemoteChanges(std::function<void()> onRemoteChange);

    // The contract. Throws DataStoreError for invalid records and sqlite::SqliteError (a
    // std::runtime_error) when the file cannot be read or written.
    asio::awaitable<std::vector<TransactionDTO>> list(std::optional<Request::Params> params) override;
    asio::awaitable<std::optional<TransactionDTO>> get(std::string uuid) override;
    asio::awaitable<void> upsert(TransactionDTO record) override;
    asio::awaitable<bool> delete_(std::string uuid) override;
    asio::awaitable<Response::StatsPayload> stats() override;
    asio::awaitable<std::vector<SessionDTO>> listSessions() override;
    asio::awaitable<std::optional<SessionDTO>> getSession(std::string uuid) override;
    asio::awaitable<void> upsertSession(SessionDTO session) override;
    asio::awaitable<bool> deleteSession(std::string uuid) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
