// The persistent store's life: opening the file, what the writer checks and notes around each
// commit, watching the file for other programs, and stopping.

#include "NorvSyncLib/sqlite/CombinedLogWrites.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norv {
namespace {

using sqlite::Database;

// Creates the file owner-only before SQLite opens it (its -wal and -shm files take the same
// mode), and takes group and other access away from an existing one.
std::string openPrivately(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw std::runtime_error(path + " is a directory, not a store file");
        if ((info.st_mode & 077) != 0) ::chmod(path.c_str(), info.st_mode & 0700);
        return path;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the store file " + path + ": " + std::strerror(errno));
    ::close(fd);
    return path;
}

// Read connections wait for a writer only while it checkpoints or recovers the log.
// Streamed listings may open connections after the store is gone: the setup keeps the queries.
ReadConnections::Setup readerSetup(std::shared_ptr<const RecordQueries> queries) {
    return [queries = std::move(queries)](Database& db) {
        db.execute("PRAGMA busy_timeout = 5000");
        queries->prepare(db);
    };
}

// Point reads keep as many pages as the writer does: a look-up of a random row then mostly reads
// no page from the file (gets 4 x 16 at 100,000 rows: 12-15% more than with SQLite's 2 MiB).
ReadConnections::Setup pointReaderSetup(std::shared_ptr<const RecordQueries> queries) {
    return [setup = readerSetup(std::move(queries))](Database& db) {
        setup(db);
        db.execute("PRAGMA cache_size = -32768");
    };
}

// Brings the file's schema up to date and sets the writer's connection up; whether the file can
// only be read.
bool prepareWriter(Database& db, const std::string& path, const RecordQueries& queries) {
    try {
        prepareSchema(db);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot open the store file " + path + ": " + error.what());
    }
    queries.prepare(db);
    return sqlite3_db_readonly(db.handle(), "main") == 1;
}

std::shared_ptr<HybridClock> clockOf(Database& db) {
    auto clock = std::make_shared<HybridClock>(deviceIdOf(db));
    if (auto time = savedServerTimeOf(db)) clock->setServerOffset(time->offset);
    if (auto saved = savedClockOf(db)) clock->observe(*saved);
    return clock;
}

// The writer checkpoints the log itself, as SQLite's own hook would, so that long readers hear
// whether they held the checkpoint back (see ReadConnections::waitForCheckpoint).
int checkpointAfterCommit(void* readers, sqlite3* db, const char* name, int pages) {
    if (pages < kLogCheckpointPages) return SQLITE_OK;
    int logged = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) != SQLITE_OK) return SQLITE_OK;
    auto& longReaders = *static_cast<ReadConnections*>(readers);
    if (copied < logged) {
        longReaders.checkpointHeldBack();
    } else {
        longReaders.checkpointTookEverything();
    }
    return SQLITE_OK;
}

}  // namespace

DataStore::Impl::Impl(const std::string& storePath, std::unique_ptr<RecordQueries> recordQueries)
    : path(storePath),
      queries(std::move(recordQueries)),
      writerDb(openPrivately(storePath), Database::Access::readWrite, sqlite::combinedLogWritesVfs()),
      isReadOnly(prepareWriter(writerDb, path, *queries)),
      readers(std::make_shared<ReadConnections>(storePath, readerSetup(queries))),
      pointReaders(storePath, pointReaderSetup(queries)),
      pointTurns(std::make_shared<PointReadTurns>(pointReaders)),
      openedFile(identityOf(path).value_or(FileIdentity{})),
      tookNewDeviceId(takeNewDeviceIdIfCopied(writerDb, path)),
      clock(clockOf(writerDb)),
      longReads(std::make_shared<asio::thread_pool>(2)),
      programs(writerDb, isReadOnly, programHooks()),
      savedClock(clock->latest().text()),
      upkeep(writer, readers, longReads, {}),
      writer(writerDb, commitHooks()) {
    // The readers outlive the writer's thread, the only one that commits (see the members' order).
    sqlite3_wal_hook(writerDb.handle(), checkpointAfterCommit, readers.get());
}

// The watcher and the reader threads go first (both queue work on the writer: file checks, the
// change log's compaction), then the writer and the connections.
DataStore::Impl::~Impl() {
    watcher.reset();
    longReads->stop();
    longReads->join();
}

CommitHooks DataStore::Impl::commitHooks() {
    return {.began =
                [this](Database& db) {
                    queuedForMirror = false;
                    programs.beforeBatch(db);
                    batchStartsAfter = newestChangeIn(db);
                    if (!isReadOnly) upkeep.began(db, batchStartsAfter);
                },
            .beforeCommit =
                [this](Database& db) {
                    if (!fileIsStillThere()) throw DataStoreError::fileLost();
                    batchChangedRecords = programs.batchChangesRows(db);
                    if (batchChangedRecords) committingNewestChange = newestChangeIn(db);
                    saveClockIfMoved(db);
                    nameChangesSource(db, batchStartsAfter, ChangeSource::client);
                },
            .committed =
                [this] {
                    programs.committed();
                    savedClock = committingClock;
                    if (queuedForMirror) ringQueued();
                },
            // After the answers: a subscriber hears of its own writes after their answers.
            .delivered =
                [this](Database& db) {
                    if (!std::exchange(batchChangedRecords, false)) return;
                    if (onChanges) onChanges(committingNewestChange);
                    upkeep.logged(db, committingNewestChange);
                },
            .idle = [this](Database& db) { return upkeepQueries(db); }};
}

// Once the file is gone there is nothing more to look at.
void DataStore::Impl::lookForProgramCommits(Database& db) {
    if (!fileIsStillThere()) return;
    if (auto newest = programs.look(db); newest && !isReadOnly) upkeep.logged(db, *newest);
}

bool DataStore::Impl::fileIsStillThere() {
    if (fileLost) return false;
    if (identityOf(path) == openedFile) return true;
    fileLost = true;
    // Told after the batch in progress has been answered, so that its writes hear why they failed.
    writer.runBetweenBatches([this](Database&) {
        if (onFileLost) onFileLost();
    });
    return false;
}

void DataStore::Impl::saveClockIfMoved(Database& db) {
    committingClock = clock->latest().text();
    if (committingClock != savedClock) saveClock(db, clock->latest());
}

// A slice commits like any write, synced: the writer's log goes out through a file system that
// holds frames until the sync (see CombinedLogWrites.hpp).
bool DataStore::Impl::upkeepQueries(Database& db) {
    if (isReadOnly) return false;
    try {
        return queries->upkeep(db);
    } catch (const std::exception&) {
        return false;  // the file is busy or full: tried again after the next write
    }
}

void DataStore::Impl::announceRemoteChange() {
    writer.runBetweenBatches([this](Database&) {
        if (onRemoteChange) onRemoteChange();
    });
}

DataStore::DataStore(const std::string& path, std::unique_ptr<RecordQueries> queries)
    : impl_(std::make_unique<Impl>(path, std::move(queries))) {
    // The writer's idle upkeep starts after its first work: this one, once the store is ready.
    impl_->writer.runBetweenBatches([](Database&) {});
}

DataStore::~DataStore() = default;

void DataStore::watchRemoteChanges(std::function<void()> onRemoteChange, std::function<void()> onFileLost) {
    Impl* impl = impl_.get();
    impl->writer.runBetweenBatches(
        [impl, onRemoteChange = std::move(onRemoteChange), onFileLost = std::move(onFileLost)](Database&) {
            impl->onRemoteChange = onRemoteChange;
            impl->onFileLost = onFileLost;
        });
    impl->watcher = std::make_unique<RemoteChangeWatcher>(impl->path, [impl] {
        if (impl->programs.lookWanted()) impl->writer.runBetweenBatches([impl](Database& db) { impl->lookForProgramCommits(db); });
    });
}

void DataStore::watchChanges(std::function<void(std::int64_t)> changed) {
    impl_->writer.runBetweenBatches([impl = impl_.get(), changed = std::move(changed)](Database&) { impl->onChanges = changed; });
}

bool DataStore::tookNewDeviceId() const { return impl_->tookNewDeviceId; }

bool DataStore::isReadOnly() const { return impl_->isReadOnly; }

void DataStore::setLongestStreamPause(std::chrono::milliseconds longest) { impl_->longestStreamPause = longest; }

void DataStore::stopWork() {
    impl_->watcher.reset();
    impl_->writer.halt();
    impl_->longReads->stop();
    impl_->longReads->join();
}

}  // namespace norv
