#include "NorvSyncLib/store/ReadConnections.hpp"

namespace norv {

// Idle connections kept for reuse; more may be lent at once, the rest close on return.
constexpr size_t kKeptIdle = 4;

ReadConnections::ReadConnections(std::string path, Setup setup) : path_(std::move(path)), setup_(std::move(setup)) {}

std::unique_ptr<sqlite::Database> ReadConnections::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
    }
    auto db = std::make_unique<sqlite::Database>(path_, sqlite::Database::Access::readOnly);
    setup_(*db);
    return db;
}

void ReadConnections::giveBack(std::unique_ptr<sqlite::Database> db) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptIdle) idle_.push_back(std::move(db));
}

}  // namespace norv
