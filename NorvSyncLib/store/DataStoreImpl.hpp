#pragma once
// The persistent store's insides, shared by its operation files: the writer with the only
// read-write connection, the read-only connections, the threads for long reads, and the four
// ways an operation body runs (a read on the caller's thread, a point read at the end of the
// caller's turn, a long read on a reader thread, a write in the writer's next batch). Members are
// grouped by who may touch them. Only the store's own .cpp files include this.

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/sqlite/Jobs.hpp"
#include "NorvSyncLib/sqlite/RemoteChangeWatcher.hpp"
#include "NorvSyncLib/store/ChangeLogUpkeep.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"
#include "NorvSyncLib/store/ProgramCommits.hpp"
#include "NorvSyncLib/store/RecordKinds.hpp"
#include "NorvSyncLib/store/RecordQueries.hpp"

#include <asio/thread_pool.hpp>

#include <mutex>

namespace norv {

struct DataStore::Impl {
    Impl(const std::string& path, std::unique_ptr<RecordQueries> queries);
    ~Impl();

    // Runs body(db) at once on this thread, on a read-only connection. For reads whose cost does
    // not grow with the store: a point look-up, the kept statistics.
    template <class Body>
    BodyResult<Body> readNow(Body body) {
        auto db = pointReaders.borrow();
        return body(*db);
    }
    // Runs body(db) on a read-only connection at the end of the caller's turn of its loop, with
    // the other point reads of that turn (see PointReadTurns). For reads of a row or two.
    template <class Body>
    auto readInTurn(Body body) {
        return norv::readInTurn(*pointTurns, std::move(body));
    }
    // The same, answered through `handler(failure, result)` on the handler's associated executor.
    template <class Body, class Handler>
    void readInTurnThen(Body body, Handler handler) {
        norv::readInTurnThen(*pointTurns, std::move(body), std::move(handler));
    }
    // Runs body(db) on a reader thread, on a read-only connection; the caller resumes on its own
    // executor. For reads that may take long, so that they never stall the caller's thread.
    template <class Body>
    auto readLong(Body body) {
        return norv::readLong(*longReads, *readers, std::move(body));
    }
    // Queues body(db) for the writer's next batch; the caller resumes on its own executor once the
    // batch is committed. `bytes` is about how much the write carries.
    template <class Body>
    auto write(size_t bytes, Body body) {
        return norv::write(writer, bytes, std::move(body));
    }
    // Queues body(db) for the writer's next batch and waits until the batch is committed; throws
    // what the body or the commit threw.
    void writeAndWait(std::function<void(sqlite::Database&)> body) { norv::writeAndWait(writer, std::move(body)); }
    void writeAllAndWait(std::vector<std::function<void(sqlite::Database&)>> bodies) {
        norv::writeAllAndWait(writer, std::move(bodies));
    }

    // Writer's thread, inside a write, before a record's change: while the store is mirrored, the
    // record as it stands (its members' stamps move only where the change makes them differ).
    std::optional<std::string> bodyBeforeChange(sqlite::Database& db, const char* kind, const Uuid& key);
    // Writer's thread, inside a write: stamps the change of one record of `kind` and, while the
    // store is mirrored, queues the record for the server. `before`: as bodyBeforeChange gave it.
    void noteChange(sqlite::Database& db, const char* kind, const Uuid& key,
                    const std::optional<std::string>& before = std::nullopt);
    // Any thread: tells the clients of changes that came from elsewhere, once they are committed.
    void announceRemoteChange();

    // Writer's thread.
    CommitHooks commitHooks();
    ProgramCommits::Hooks programHooks();
    // Between batches: notices, stamps and announces other programs' commits.
    void lookForProgramCommits(sqlite::Database& db);
    // False (and onFileLost told, once) from the moment the path no longer names the file this
    // store opened, so that no write is acknowledged into a removed file.
    bool fileIsStillThere();
    void saveClockIfMoved(sqlite::Database& db);
    bool upkeepQueries(sqlite::Database& db);
    // After a commit that queued records for the server.
    void ringQueued();

    // --- Constant after open. Declared in this order so that the threads below end before the
    // connections they use close.
    const std::string path;
    // Shared with the read connections' setup, which outlives the store with a streamed listing.
    const std::shared_ptr<RecordQueries> queries;
    sqlite::Database writerDb;  // used on the writer's thread only, once open
    // The file can only be read: no write transaction of the store's own is tried.
    const bool isReadOnly;
    // Shared with streamed listings, which may hold a connection past the store's end.
    const std::shared_ptr<ReadConnections> readers;
    ReadConnections pointReaders;  // for readNow and readInTurn
    const std::shared_ptr<PointReadTurns> pointTurns;
    const FileIdentity openedFile;
    const bool tookNewDeviceId;  // the file is a copy of another
    const std::shared_ptr<HybridClock> clock;  // any thread
    // Shared so that a streamed listing paused for its receiver can tell, when resumed, whether
    // the threads still exist.
    const std::shared_ptr<asio::thread_pool> longReads;
    // Set before the store serves (any thread then reads it).
    std::chrono::milliseconds longestStreamPause{60000};

    // --- The writer's thread only.
    std::function<void()> onRemoteChange;
    std::function<void()> onFileLost;
    // Told after each batch that changed records, and of other programs' commits.
    std::function<void(std::int64_t)> onChanges;
    ProgramCommits programs;
    bool batchChangedRecords = false;
    std::int64_t committingNewestChange = 0;
    // The log's newest number when the batch began: what follows is the batch's own.
    std::int64_t batchStartsAfter = 0;
    bool fileLost = false;
    std::string savedClock;  // the stamp kept in the file
    std::string committingClock;
    // While mirrored, changes go to the outbox and each commit that queued some rings onQueued.
    bool mirrored = false;
    bool queuedForMirror = false;

    // --- Any thread, under queuedMutex: the mirror sets it, the writer rings it.
    std::mutex queuedMutex;
    std::function<void()> onQueued;

    // --- The engine's threads. The upkeep comes before the writer: the writer's tasks use it
    // until the writer's thread has ended.
    ChangeLogUpkeep upkeep;
    GroupCommitWriter writer;
    std::unique_ptr<RemoteChangeWatcher> watcher;
};

}  // namespace norv
