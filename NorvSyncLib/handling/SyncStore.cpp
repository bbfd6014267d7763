/*
 * Default bodies for store operations that an implementation may leave as they are: one built on
 * get(), one answering empty, and two that refuse by throwing.
 */
#include "NorvSyncLib/handling/SyncStore.hpp"

#include <stdexcept>

namespace norv {

asio::awaitable<ChangePage> SyncStore::changes(std::int64_t, std::int64_t) {
    throw std::runtime_error("This store keeps no change log");
    // Makes this a coroutine, so the exception reaches whoever awaits it instead of leaving the
    // plain call.
    co_return ChangePage{};
}

asio::awaitable<std::vector<TransactionDTO>> SyncStore::getMany(std::vector<std::string> uuids) {
    std::vector<TransactionDTO> found;
    for (auto& uuid : uuids) {
        auto record = co_await get(std::move(uuid));
        if (record) found.push_back(std::move(*record));
    }
    co_return found;
}

asio::awaitable<BackupDTO> SyncStore::backup(std::string) {
    throw std::runtime_error("This store keeps no file to back up");
    co_return BackupDTO{};
}

asio::awaitable<std::vector<ConflictDTO>> SyncStore::conflicts() { co_return std::vector<ConflictDTO>{}; }

}  // namespace norv
