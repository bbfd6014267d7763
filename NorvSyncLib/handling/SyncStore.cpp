#include "NorvSyncLib/handling/SyncStore.hpp"

#include <stdexcept>

namespace norv {

asio::awaitable<ChangePage> SyncStore::changes(std::int64_t, std::int64_t) {
    throw std::runtime_error("This store keeps no change log");
    co_return ChangePage{};
}

asio::awaitable<BackupDTO> SyncStore::backup(std::string) {
    throw std::runtime_error("This store keeps no file to back up");
    co_return BackupDTO{};
}

}  // namespace norv
