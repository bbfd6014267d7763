#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/sqlite/CombinedLogWrites.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"
#include "NorvSyncLib/store/MirrorConflicts.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorPort.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/RecordQueries.hpp"
#include "NorvSyncLib/store/Schema.hpp"
#include "NorvSyncLib/store/StoreBackup.hpp"
#include "NorvSyncLib/store/TransactionRows.hpp"

#include <asio/bind_executor.hpp>
#include <asio/prefer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace norv {
namespace {

using sqlite::Database;
using sqlite::Statement;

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

void prepareStore(Database& db, const std::string& path, const RecordQueries& queries) {
    try {
        prepareSchema(db);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot open the store file " + path + ": " + error.what());
    }
    queries.prepare(db);
}

std::int64_t changeCountOf(Database& db) {
    auto query = db.prepared(kReadChangeCount);
    if (!query->step()) throw std::runtime_error("the store file has no change count");
    return query->integer(0);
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

size_t bytesOf(const TransactionDTO& t) {
    return 128 + t.raw.size() + t.desc.size() + t.account.size() + t.cat.size() + t.sub.size() + t.type.size() +
           16 * t.tags.size();
}

}  // namespace

DataStore::Impl::Impl(const std::string& storePath, std::unique_ptr<RecordQueries> recordQueries)
    : path(storePath),
      queries(std::move(recordQueries)),
      writerDb(openPrivately(storePath), Database::Access::readWrite, sqlite::combinedLogWritesVfs()),
      readers(std::make_shared<ReadConnections>(storePath, readerSetup(queries))),
      pointReaders(storePath, pointReaderSetup(queries)) {
    prepareStore(writerDb, path, *queries);
    // The readers outlive the writer's thread, the only one that commits (see the members' order).
    sqlite3_wal_hook(writerDb.handle(), checkpointAfterCommit, readers.get());
    openedFile = identityOf(path).value_or(FileIdentity{});
    lastDataVersion = writerDb.queryInteger("PRAGMA data_version");
    knownChangeCount = writerDb.queryInteger(kReadChangeCount);
    tookNewDeviceId = takeNewDeviceIdIfCopied(writerDb, path);
    clock = std::make_shared<HybridClock>(deviceIdOf(writerDb));
    if (auto saved = savedClockOf(writerDb)) clock->observe(*saved);
    savedClock = clock->latest().text();
}

CommitHooks DataStore::Impl::commitHooks() {
    return {.began =
                [this](Database& db) {
                    queuedForMirror = false;
                    // Commits by other connections since the last check would otherwise be
                    // counted as this batch's own, and never announced.
                    announceRowsChangedElsewhere(db);
                    batchStartsAfter = newestChangeIn(db);
                    if (!isReadOnly) upkeep.began(db, batchStartsAfter);
                },
            .beforeCommit =
                [this](Database& db) {
                    if (!fileIsStillThere()) throw DataStoreError::fileLost();
                    committingChangeCount = changeCountOf(db);
                    batchChangedRecords = committingChangeCount != knownChangeCount;
                    if (batchChangedRecords) committingNewestChange = newestChangeIn(db);
                    committingClock = clock->latest().text();
                    if (committingClock != savedClock) saveClock(db, clock->latest());
                    nameChangesSource(db, batchStartsAfter, ChangeSource::client);
                },
            .committed =
                [this] {
                    knownChangeCount = committingChangeCount;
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

std::optional<std::string> DataStore::Impl::bodyBeforeChange(Database& db, const char* kind, const Uuid& key) {
    if (!mirrored) return std::nullopt;
    return mirroredKind(kind)->body(db, key);
}

void DataStore::Impl::noteChange(Database& db, const char* kind, const Uuid& key, const std::optional<std::string>& before) {
    std::optional<std::vector<std::string>> changed;
    if (before && !before->empty()) {
        if (auto after = mirroredKind(kind)->body(db, key); after && !after->empty()) changed = changedMembers(*before, *after);
    }
    recordLocalChange(db, *clock, mirrored, kind, rows::uuidBlob(key), changed ? &*changed : nullptr);
    queuedForMirror = queuedForMirror || mirrored;
}

void DataStore::Impl::announceRemoteChange() {
    writer.runBetweenBatches([this](Database&) {
        if (onRemoteChange) onRemoteChange();
    });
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

// The watcher and the reader threads go first (both queue work on the writer: file checks, the
// change log's compaction), then the writer and the connections.
DataStore::Impl::~Impl() {
    watcher.reset();
    longReads->stop();
    longReads->join();
}

// Many file events collapse into one check on the writer's thread.
void DataStore::Impl::queueRemoteCheck() {
    if (!checkQueued.exchange(true)) writer.runBetweenBatches([this](Database& db) { checkForRemoteChange(db); });
}

// On the writer's connection, data_version moves only for activity of other connections, which
// includes a checkpoint that changes no data: the row-change count tells the two apart.
void DataStore::Impl::checkForRemoteChange(Database& db) {
    checkQueued = false;
    if (!fileIsStillThere()) return;
    auto query = db.prepared("PRAGMA data_version");
    const std::int64_t version = query->step() ? query->integer(0) : lastDataVersion;
    if (version == lastDataVersion) return;
    lastDataVersion = version;
    if (!rowsChangedElsewhere(db)) return;
    programStampsDue = true;
    stampProgramChangesOnItsOwn(db);
    const std::int64_t newest = announceChangesElsewhere(db);
    if (!isReadOnly) upkeep.logged(db, newest);
}

// Inside the batch, before its own writes.
void DataStore::Impl::announceRowsChangedElsewhere(Database& db) {
    const bool elsewhere = rowsChangedElsewhere(db);
    if (elsewhere || programStampsDue) stampProgramChanges(db);
    if (elsewhere) announceChangesElsewhere(db);
}

bool DataStore::Impl::rowsChangedElsewhere(Database& db) {
    const std::int64_t changeCount = changeCountOf(db);
    if (changeCount == knownChangeCount) return false;
    knownChangeCount = changeCount;
    programStampsDue = true;
    return true;
}

std::int64_t DataStore::Impl::announceChangesElsewhere(Database& db) {
    const std::int64_t newest = newestChangeIn(db);
    if (onRemoteChange) onRemoteChange();
    if (onChanges) onChanges(newest);
    return newest;
}

// A failure (the file busy beyond the timeout, say) leaves the stamps due: the change log still
// holds them, and the next batch or check takes them.
void DataStore::Impl::stampProgramChanges(Database& db) {
    if (isReadOnly) return;  // nothing can be stamped; the records travel once a writer stamps them
    try {
        const bool any = takeProgramChanges(db, [&](const char* kind, const std::string& keyBlob) {
            recordLocalChange(db, *clock, mirrored, kind, keyBlob);
            // A step's change is logged as its session's: which step changed is not known.
            if (std::string_view(kind) != kSessionKind) return;
            auto steps = db.prepared("SELECT s.uuid FROM session_steps s JOIN sessions p ON p.pk = s.session WHERE p.uuid = ?");
            steps->bind(1, keyBlob);
            while (steps->step()) recordLocalChange(db, *clock, mirrored, kStepKind, steps->blob(0));
        });
        queuedForMirror = queuedForMirror || (any && mirrored);
        programStampsDue = false;
    } catch (const std::exception&) {
        programStampsDue = true;
    }
}

// Between batches: a write transaction of its own, and the mirror hears of what it queued.
void DataStore::Impl::stampProgramChangesOnItsOwn(Database& db) {
    if (isReadOnly) return;
    queuedForMirror = false;
    try {
        sqlite::ScopedTransaction transaction(db, sqlite::ScopedTransaction::Kind::write);
        stampProgramChanges(db);
        if (!programStampsDue) transaction.commit();
    } catch (const std::exception&) {
        programStampsDue = true;
    }
    if (queuedForMirror && !programStampsDue) ringQueued();
    queuedForMirror = false;
}

DataStore::DataStore(const std::string& path, std::unique_ptr<RecordQueries> queries)
    : impl_(std::make_unique<Impl>(path, std::move(queries))) {
    // The writer's idle upkeep starts after its first work: this one, once the store is ready.
    impl_->writer.runBetweenBatches([](Database&) {});
}

DataStore::~DataStore() = default;

void DataStore::watchRemoteChanges(std::function<void()> onRemoteChange, std::function<void()> onFileLost) {
    impl_->writer.runBetweenBatches([impl = impl_.get(), onRemoteChange = std::move(onRemoteChange),
                                     onFileLost = std::move(onFileLost)](Database&) {
        impl->onRemoteChange = onRemoteChange;
        impl->onFileLost = onFileLost;
    });
    impl_->watcher = std::make_unique<RemoteChangeWatcher>(impl_->path, [impl = impl_.get()] { impl->queueRemoteCheck(); });
}

asio::awaitable<std::vector<TransactionDTO>> DataStore::list(std::optional<Request::Params> params) {
    const bool isLong = impl_->queries->isLong(params);
    auto body = [queries = impl_->queries.get(), params = std::move(params)](Database& db) { return queries->list(db, params); };
    if (!isLong) co_return impl_->readNow(std::move(body));
    auto reading = impl_->readLong(std::move(body));
    co_return co_await std::move(reading);
}

MirrorPort DataStore::mirrorPort() {
    Impl* impl = impl_.get();
    // Other programs' changes made while nobody stamped them (the daemon was not running) go
    // out with the first push.
    impl->writer.runBetweenBatches([impl](Database& db) {
        impl->mirrored = true;
        impl->programStampsDue = true;
        impl->stampProgramChangesOnItsOwn(db);
    });
    return {.readers = impl->readers,
            .writeAndWait = [impl](MirrorPort::WriteBody body) { impl->writeAndWait(std::move(body)); },
            .clock = impl->clock,
            .device = impl->clock->latest().device,
            .announce = [impl] { impl->announceRemoteChange(); },
            .onQueued = [impl](std::function<void()> onQueued) {
                std::lock_guard lock(impl->queuedMutex);
                impl->onQueued = std::move(onQueued);
            }};
}

void DataStore::Impl::ringQueued() {
    std::lock_guard lock(queuedMutex);
    if (onQueued) onQueued();
}

void DataStore::watchChanges(std::function<void(std::int64_t)> changed) {
    impl_->writer.runBetweenBatches([impl = impl_.get(), changed = std::move(changed)](Database&) { impl->onChanges = changed; });
}

std::int64_t DataStore::newestChange() {
    return impl_->readNow([](Database& db) { return newestChangeIn(db); });
}

ChangePage DataStore::changesNow(std::int64_t since, std::int64_t limit, std::int64_t upTo) {
    return impl_->readNow([since, limit, upTo](Database& db) { return readChanges(db, since, limit, upTo); });
}

void DataStore::forgetMirror() {
    impl_->writer.runBetweenBatches([](Database& db) { norv::forgetMirror(db); });
}

bool DataStore::tookNewDeviceId() const { return impl_->tookNewDeviceId; }

bool DataStore::isReadOnly() const { return impl_->isReadOnly; }

void DataStore::stopWork() {
    impl_->watcher.reset();
    impl_->writer.halt();
    impl_->longReads->stop();
    impl_->longReads->join();
}

void DataStore::setLongestStreamPause(std::chrono::milliseconds longest) { impl_->longestStreamPause = longest; }

bool DataStore::isLongListing(const std::optional<Request::Params>& params) const { return impl_->queries->isLong(params); }

asio::awaitable<void> DataStore::streamList(std::optional<Request::Params> params, std::int64_t id,
                                            std::shared_ptr<AnswerSink> sink) {
    auto streaming = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [this, params = std::move(params), id, sink = std::move(sink)](auto handler) mutable {
            // Kept by pointer: the completion handler moves only, and Done is a std::function.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            auto done = [waiting](std::exception_ptr failure) {
                auto executor = asio::get_associated_executor(*waiting);
                asio::post(executor, [waiting, failure] { std::move(*waiting)(failure); });
            };
            impl_->queries->stream(impl_->readers, std::move(params), id, std::move(sink), impl_->longReads,
                                   impl_->longestStreamPause, std::move(done));
        },
        asio::use_awaitable);
    co_await std::move(streaming);
}

namespace {

auto lookUpTransaction(const std::string& uuid) {
    return [key = parseUuid(uuid)](Database& db) -> std::optional<TransactionDTO> {
        if (!key) return std::nullopt;
        return findTransaction(db, *key);
    };
}

}  // namespace

asio::awaitable<std::optional<TransactionDTO>> DataStore::get(std::string uuid) {
    auto reading = impl_->readInTurn(lookUpTransaction(uuid));
    co_return co_await std::move(reading);
}

void DataStore::getThen(std::string uuid, asio::any_io_executor executor, Done done) {
    // Tracked, so that the caller's loop keeps running until the answer came, as for a coroutine.
    auto waiting = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
    impl_->readInTurnThen(lookUpTransaction(uuid), asio::bind_executor(std::move(waiting), std::move(done)));
}

asio::awaitable<std::vector<TransactionDTO>> DataStore::getMany(std::vector<std::string> uuids) {
    auto reading = impl_->readLong([uuids = std::move(uuids)](Database& db) {
        sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);
        std::vector<TransactionDTO> found;
        for (const auto& uuid : uuids) {
            auto key = parseUuid(uuid);
            if (!key) continue;
            if (auto record = findTransaction(db, *key)) found.push_back(std::move(*record));
        }
        return found;
    });
    co_return co_await std::move(reading);
}

asio::awaitable<ChangePage> DataStore::changes(std::int64_t since, std::int64_t limit) {
    co_return impl_->readNow([since, limit](Database& db) { return readChanges(db, since, limit); });
}

asio::awaitable<std::vector<ReportRowDTO>> DataStore::report(std::optional<Request::Params> params) {
    co_return impl_->readNow([this, &params](Database& db) { return impl_->queries->report(db, params); });
}

namespace {

BackupDTO backupThrough(Database& db, const std::string& path) {
    auto copy = backupStore(db, path);
    return BackupDTO{std::move(copy.path), copy.transactions, copy.sessions, copy.bytes};
}

}  // namespace

asio::awaitable<BackupDTO> DataStore::backup(std::string path) {
    auto copying = impl_->readLong([path = std::move(path)](Database& db) { return backupThrough(db, path); });
    co_return co_await std::move(copying);
}

BackupDTO DataStore::backupNow(const std::string& path) {
    return impl_->readNow([&path](Database& db) { return backupThrough(db, path); });
}

asio::awaitable<std::vector<ConflictDTO>> DataStore::conflicts() {
    const std::int64_t now = impl_->clock->wallNow();
    co_return impl_->readNow([now](Database& db) { return recentConflicts(db, now); });
}

asio::awaitable<void> DataStore::upsert(TransactionDTO record) {
    auto key = parseUuid(record.uuid);
    auto day = parseDayDate(record.date);
    if (!key || !day) throw DataStoreError::invalidData("Bad UUID or date");
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto writing = impl_->write(bytesOf(record), [impl = impl_.get(), stored = makeTransaction(*key, *day, record)](Database& db) {
        const auto before = impl->bodyBeforeChange(db, kTransactionKind, stored.uuid);
        writeTransaction(db, stored);  // importedAt stays as stored
        impl->noteChange(db, kTransactionKind, stored.uuid, before);
    });
    co_await std::move(writing);
}

asio::awaitable<bool> DataStore::delete_(std::string uuid) {
    auto key = parseUuid(uuid);
    if (!key) co_return false;
    auto writing = impl_->write(64, [impl = impl_.get(), key = *key](Database& db) {
        auto pk = rows::findRow(db, "transactions", key);
        if (!pk) return false;
        db.prepared("DELETE FROM transactions WHERE pk = ?")->bind(1, *pk).run();
        impl->noteChange(db, kTransactionKind, key);
        return true;
    });
    co_return co_await std::move(writing);
}

}  // namespace norv
