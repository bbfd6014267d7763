#pragma once
// The persistent store's insides, shared by its operation files: the writer with the only
// read-write connection, the read-only connections, the threads for long reads, and the four
// ways an operation body runs (a read on the caller's thread, a point read at the end of the
// caller's turn, a long read on a reader thread, a write in the writer's next batch). Only the
// store's own .cpp files include this.

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/sqlite/Jobs.hpp"
#include "NorvSyncLib/sqlite/RemoteChangeWatcher.hpp"
#include "NorvSyncLib/store/ChangeLogUpkeep.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/Models.hpp"
#include "NorvSyncLib/store/RecordQueries.hpp"
#include "NorvSyncLib/store/Rows.hpp"

#include <asio/thread_pool.hpp>

#include <atomic>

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

    // Writer's thread, inside a write, before a record's change: while the store is mirrored, the
    // record as it stands (its members' stamps move only where the change makes them differ).
    std::optional<std::string> bodyBeforeChange(sqlite::Database& db, const char* kind, const Uuid& key);
    // Writer's thread, inside a write: stamps the change of one record of `kind` and, while the
    // store is mirrored, queues the record for the server. `before`: as bodyBeforeChange gave it.
    void noteChange(sqlite::Database& db, const char* kind, const Uuid& key,
                    const std::optional<std::string>& before = std::nullopt);
    // Any thread: tells the clients of changes that came from elsewhere, once they are committed.
    void announceRemoteChange();
    // Writer's thread, after a commit that queued records for the server.
    void ringQueued();

    // Any thread: has the writer look for commits by other connections between its batches.
    void queueRemoteCheck();
    // Writer's thread: announces commits by other connections that changed rows.
    void checkForRemoteChange(sqlite::Database& db);
    // Writer's thread, inside a batch before its own writes: announces rows changed since the
    // count last known, which only other connections can have done, and stamps them.
    void announceRowsChangedElsewhere(sqlite::Database& db);
    // Writer's thread: whether the row-change count moved since last known (then it is known).
    bool rowsChangedElsewhere(sqlite::Database& db);
    // Tells of other connections' commits; the log's newest number, up to which they are told.
    std::int64_t announceChangesElsewhere(sqlite::Database& db);
    // Writer's thread, inside a write: stamps (and, while mirrored, queues) the records that other
    // programs changed since the last time, as the change log shows them. Never throws.
    void stampProgramChanges(sqlite::Database& db);
    // Writer's thread, between batches: the same in a write transaction of its own.
    void stampProgramChangesOnItsOwn(sqlite::Database& db);
    // Writer's thread: false (and onFileLost told, once) from the moment the path no longer names
    // the file this store opened, so that no write is acknowledged into a removed file.
    bool fileIsStillThere();
    CommitHooks commitHooks();
    bool upkeepQueries(sqlite::Database& db);

    std::string path;
    // Shared with the read connections' setup, which outlives the store with a streamed listing.
    const std::shared_ptr<RecordQueries> queries;
    FileIdentity openedFile;
    // Declared in this order so that the threads end before the connections they use close.
    sqlite::Database writerDb;
    // Shared with streamed listings, which may hold a connection past the store's end.
    std::shared_ptr<ReadConnections> readers;
    ReadConnections pointReaders;  // for readNow and readInTurn
    std::shared_ptr<PointReadTurns> pointTurns = std::make_shared<PointReadTurns>(pointReaders);
    std::chrono::milliseconds longestStreamPause{60000};
    std::function<void()> onRemoteChange;
    std::function<void()> onFileLost;
    // Writer's thread: told after each batch that changed records, and of other programs' commits.
    std::function<void(std::int64_t)> onChanges;
    bool batchChangedRecords = false;
    // Writer's thread: other programs' changes wait to be stamped for the mirror.
    bool programStampsDue = false;
    std::int64_t lastDataVersion = 0;
    // Row changes counted in the file as of the last commit seen by the writer, and as of the
    // batch being committed now.
    std::int64_t knownChangeCount = 0;
    std::int64_t committingChangeCount = 0;
    std::int64_t committingNewestChange = 0;
    // The log's newest number when the batch began: what follows is the batch's own.
    std::int64_t batchStartsAfter = 0;
    bool fileLost = false;  // writer's thread only
    // The file can only be read: no write transaction of the store's own is tried.
    bool isReadOnly = sqlite3_db_readonly(writerDb.handle(), "main") == 1;
    std::atomic<bool> checkQueued{false};
    // Shared so that a streamed listing paused for its receiver can tell, when resumed, whether
    // the threads still exist.
    std::shared_ptr<asio::thread_pool> longReads = std::make_shared<asio::thread_pool>(2);
    bool tookNewDeviceId = false;  // at open: the file is a copy of another
    std::shared_ptr<HybridClock> clock;
    std::string savedClock;     // writer's thread: the stamp kept in the file
    std::string committingClock;
    // Writer's thread: while mirrored, changes go to the outbox and each commit that queued some
    // rings onQueued.
    bool mirrored = false;
    bool queuedForMirror = false;
    std::mutex queuedMutex;  // any thread sets onQueued; the writer rings it
    std::function<void()> onQueued;
    // Before the writer: the writer's tasks use it until the writer's thread has ended.
    ChangeLogUpkeep upkeep{writer, readers, longReads, {}};
    GroupCommitWriter writer{writerDb, commitHooks()};
    std::unique_ptr<RemoteChangeWatcher> watcher;
};

}  // namespace norv
