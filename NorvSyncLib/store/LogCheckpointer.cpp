#include "NorvSyncLib/store/LogCheckpointer.hpp"

#include "NorvSyncLib/store/Sqlite.hpp"

namespace norv {

LogCheckpointer::LogCheckpointer(const std::string& path)
    : db_(std::make_unique<sqlite::Database>(path, sqlite::Database::Access::readWriteExisting)) {
    // A checkpoint syncs the log before it copies and the file after, so that the writer may
    // start the log again over frames whose pages are safe in the file.
    db_->execute("PRAGMA synchronous = FULL");
    thread_ = std::thread([this] { run(); });
}

LogCheckpointer::~LogCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogCheckpointer::watch(sqlite3* writer) { sqlite3_wal_hook(writer, &LogCheckpointer::onCommit, this); }

int LogCheckpointer::onCommit(void* self, sqlite3* writer, const char* schema, int pages) {
    auto& checkpointer = *static_cast<LogCheckpointer*>(self);
    const Stage stage = checkpointer.stage_.load();
    if (pages < kPagesBeforeCheckpoint) {
        if (stage == Stage::copied) checkpointer.stage_ = Stage::waiting;  // the log started again meanwhile
    } else if (stage == Stage::waiting) {
        checkpointer.askForCopy();
    } else if (stage == Stage::copied || pages >= kPagesBeforeWriterCheckpoints) {
        // Refused at once while the thread's copy runs: the next commit tries again.
        if (sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
            checkpointer.stage_ = Stage::waiting;
        }
    }
    return SQLITE_OK;
}

void LogCheckpointer::askForCopy() {
    stage_ = Stage::copying;
    {
        std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    wake_.notify_one();
}

void LogCheckpointer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) break;
        wanted_ = false;
        lock.unlock();
        checkpoint();
        lock.lock();
    }
    db_.reset();  // closed on the thread that used it
}

// A failed copy (the file read-only, the disk full) leaves the log as it is, and the writer's
// next commit checkpoints it.
void LogCheckpointer::checkpoint() {
    int logPages = 0;
    int copiedPages = 0;
    const int code =
        sqlite3_wal_checkpoint_v2(db_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &logPages, &copiedPages);
    if (code == SQLITE_OK && copiedPages > 0) ++copiesMade_;
    Stage copying = Stage::copying;
    stage_.compare_exchange_strong(copying, Stage::copied);
}

}  // namespace norv
