// What the persistent store tells of its history and copies: the change log after a cursor, the
// values concurrent changes from other devices overwrote, and backups of one moment of the file.

#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/MirrorConflicts.hpp"
#include "NorvSyncLib/store/StoreBackup.hpp"

namespace norv {
namespace {

using sqlite::Database;

BackupDTO backupThrough(Database& db, const std::string& path) {
    auto copy = backupStore(db, path);
    return BackupDTO{std::move(copy.path), copy.transactions, copy.sessions, copy.bytes};
}

}  // namespace

asio::awaitable<ChangePage> DataStore::changes(std::int64_t since, std::int64_t limit) {
    co_return impl_->readNow([since, limit](Database& db) { return readChanges(db, since, limit); });
}

std::int64_t DataStore::newestChange() {
    return impl_->readNow([](Database& db) { return newestChangeIn(db); });
}

ChangePage DataStore::changesNow(std::int64_t since, std::int64_t limit, std::int64_t upTo) {
    return impl_->readNow([since, limit, upTo](Database& db) { return readChanges(db, since, limit, upTo); });
}

asio::awaitable<std::vector<ConflictDTO>> DataStore::conflicts() {
    const std::int64_t now = impl_->clock->wallNow();
    co_return impl_->readNow([now](Database& db) { return recentConflicts(db, now); });
}

asio::awaitable<BackupDTO> DataStore::backup(std::string path) {
    auto copying = impl_->readLong([path = std::move(path)](Database& db) { return backupThrough(db, path); });
    co_return co_await std::move(copying);
}

BackupDTO DataStore::backupNow(const std::string& path) {
    return impl_->readNow([&path](Database& db) { return backupThrough(db, path); });
}

}  // namespace norv
