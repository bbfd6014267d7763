#pragma once
// The store (store/): the records in one SQLite file, over the engine (sqlite/): schema and
// migrations, rows, the operations of the store contract, the change log, backups, the stamps
// every write makes, and the port it lends the mirror; it knows nothing of PostgreSQL.
//
// This header: the persistent store, the store contract over one SQLite file. Writes go to one
// writer thread that commits what queued meanwhile as one transaction, each write in a savepoint
// of its own: a write either commits whole or leaves nothing, and is answered once its batch is
// on disk. Reads run on read-only connections and never wait for a commit: point reads and
// statistics at once on the caller's thread, long listings on reader threads. Callers on any
// thread await results. Commits made to the file by other processes are announced through the
// remote-change callback.

#include "NorvSyncLib/handling/PointGets.hpp"
#include "NorvSyncLib/handling/StreamedListing.hpp"
#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/store/DataStoreError.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace norv {

struct MirrorPort;
class RecordQueries;

class DataStore final : public SyncStore, public StreamedListing, public PointGets {
public:
    // Opens the store file, creating it (readable by its owner only) when missing; `queries`
    // answers its listings, searches and reports (a QueryEngine, query/QueryEngine.hpp). Throws
    // std::runtime_error with a readable reason when the file cannot be opened or is not a store
    // of a version this code reads. The file's directory must exist.
    DataStore(const std::string& path, std::unique_ptr<RecordQueries> queries);
    // Finishes the operation in progress, stops the store's threads and closes the file.
    ~DataStore() override;
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    // Starts watching the file: `onRemoteChange` runs on the store's thread once for each
    // detected batch of commits by another process that changed rows; the store's own commits,
    // checkpoints and other file activity never trigger it. `onFileLost` runs once, on a store
    // thread, when the file has been removed or replaced under the store; from then on every write
    // fails with DataStoreError::fileLost().
    void watchRemoteChanges(std::function<void()> onRemoteChange, std::function<void()> onFileLost = {});

    // Calls `changed(upTo)` on a store thread after each commit that changed records, whoever
    // made it: for the store's own writes after their answers were handed back, for other
    // programs' commits once they are noticed. The change log then holds them, numbered up to
    // `upTo`; entries past it belong to a batch whose answers may not have gone out yet.
    void watchChanges(std::function<void(std::int64_t upTo)> changed);
    // The number of the newest entry of the change log (0 for none), and the log after `since`
    // up to `upTo`, read on the calling thread (as changes() reads it).
    std::int64_t newestChange();
    ChangePage changesNow(std::int64_t since, std::int64_t limit, std::int64_t upTo);

    // The store's port for a mirror (see MirrorPort.hpp). From now on every local change is also
    // queued in the outbox kept in the file, and so are other programs' changes not yet stamped.
    MirrorPort mirrorPort();
    // The store is not mirrored: it forgets any earlier server and outbox, so that a mirror set
    // up later starts from the whole store.
    void forgetMirror();
    // True when the file turned out at open to be a copy of another store file (copied, moved to
    // another machine or restored from a backup) and took a device id of its own.
    bool tookNewDeviceId() const;

    // True when the file could only be opened for reading: every write will fail.
    bool isReadOnly() const;

    // For a prompt stop: writes and reads that have not begun are dropped (their callers get
    // "NorvSync is stopping" or no answer), the batch being committed and the reads under way
    // finish, and the store's threads end. Nothing is answered afterwards.
    void stopWork();

    // The contract. Throws DataStoreError for invalid records and sqlite::SqliteError (a
    // std::runtime_error) when the file cannot be read or written. Where each runs ("at once": on
    // the caller's thread, before the first suspension; the caller resumes on its own executor):
    // A short listing at once, a long one (see isLongListing) on a reader thread.
    asio::awaitable<std::vector<TransactionDTO>> list(std::optional<Request::Params> params) override;
    // At the end of the caller's turn of its loop, with the turn's other point reads.
    asio::awaitable<std::optional<TransactionDTO>> get(std::string uuid) override;
    // On a reader thread, in one read transaction.
    asio::awaitable<std::vector<TransactionDTO>> getMany(std::vector<std::string> uuids) override;
    // In the writer's next batch; answered once the batch is on disk.
    asio::awaitable<void> upsert(TransactionDTO record) override;
    asio::awaitable<bool> delete_(std::string uuid) override;
    // At once, from the figures the triggers keep.
    asio::awaitable<Response::StatsPayload> stats() override;
    // On a reader thread, in one read transaction.
    asio::awaitable<std::vector<SessionDTO>> listSessions() override;
    // At once, in one read transaction.
    asio::awaitable<std::optional<SessionDTO>> getSession(std::string uuid) override;
    // In the writer's next batch, as upsert() and delete_() are.
    asio::awaitable<void> upsertSession(SessionDTO session) override;
    asio::awaitable<bool> deleteSession(std::string uuid) override;
    // At once, from the change log.
    asio::awaitable<ChangePage> changes(std::int64_t since, std::int64_t limit) override;
    // At once, from the sums kept per month, category and account (see query/ReportSums.hpp).
    asio::awaitable<std::vector<ReportRowDTO>> report(std::optional<Request::Params> params) override;
    // On a reader thread: SQLite's backup of one read transaction (see StoreBackup.hpp).
    asio::awaitable<BackupDTO> backup(std::string path) override;
    // The same on the calling thread.
    BackupDTO backupNow(const std::string& path);
    // At once, from the conflicts kept (see MirrorConflicts.hpp).
    asio::awaitable<std::vector<ConflictDTO>> conflicts() override;
    StreamedListing* streamedListing() override { return this; }
    PointGets* pointGets() override { return this; }
    // Read in the caller's turn, as get() is.
    void getThen(std::string uuid, asio::any_io_executor executor, Done done) override;

    // Listings without a search and of at most a short page are answered at once; the rest are
    // long, and are streamed by the daemon, on the reader threads, a slice at a time.
    bool isLongListing(const std::optional<Request::Params>& params) const override;
    asio::awaitable<void> streamList(std::optional<Request::Params> params, std::int64_t id,
                                     std::shared_ptr<AnswerSink> sink) override;
    // How long a streamed listing may wait for its receiver to read on (60 s unless set); set
    // before the store serves.
    void setLongestStreamPause(std::chrono::milliseconds longest);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
