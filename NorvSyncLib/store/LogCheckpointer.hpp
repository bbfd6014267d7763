#pragma once
// Copies the log's pages back into the store file mostly on a thread of its own, so that the
// writer seldom waits for a checkpoint's page writes and syncs (16 x 16 durable upserts ran 25-30%
// faster with no checkpoint at all). Once a commit leaves the log at kPagesBeforeCheckpoint pages or
// more, this thread runs a passive checkpoint on a connection of its own: it copies what no
// reader still needs and blocks neither readers nor the writer. The log can only start again from
// its beginning once every frame of it is copied, and a writer that commits while the copy runs
// always adds some (left to the thread alone, the copy never caught up, and its syncs ran without
// pause beside the writer's): so the writer's first commit after the copy checkpoints the frames
// committed meanwhile itself, and the log restarts at its next transaction. Should the log reach
// kPagesBeforeWriterCheckpoints while a copy runs, the writer checkpoints at each commit until
// one is let through, as SQLite's own automatic checkpoint does: the log stays under 64 MiB.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norv {

namespace sqlite {
class Database;
}

class LogCheckpointer {
public:
    static constexpr int kPagesBeforeCheckpoint = 4000;
    static constexpr int kPagesBeforeWriterCheckpoints = 10000;

    // Opens its connection to the existing file at `path` now; checkpoints nothing until watching.
    explicit LogCheckpointer(const std::string& path);
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // From now on `writer`'s commits report to this checkpointer instead of checkpointing
    // themselves. No commit of `writer` may come once this checkpointer is destroyed.
    void watch(sqlite3* writer);
    // How many times this thread has copied pages of the log into the file.
    std::int64_t copiesMade() const { return copiesMade_.load(); }

private:
    enum class Stage { waiting, copying, copied };

    static int onCommit(void* self, sqlite3* writer, const char* schema, int pages);
    void askForCopy();
    void run();
    void checkpoint();

    std::unique_ptr<sqlite::Database> db_;  // this thread's alone once it runs
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<Stage> stage_{Stage::waiting};  // moved on by the writer, and copying -> copied here
    bool wanted_ = false;
    bool stopping_ = false;
    std::atomic<std::int64_t> copiesMade_{0};
    std::thread thread_;
};

}  // namespace norv
