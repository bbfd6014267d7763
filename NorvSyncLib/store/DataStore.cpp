#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Schema.hpp"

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

// norv_search(desc, raw, cat, sub, account, foldedNeedle): the search rule of a listing,
// evaluated inside the query.
void searchFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto textOf = [&](int i) {
        auto data = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
        return std::string_view(data ? data : "", static_cast<size_t>(sqlite3_value_bytes(argv[i])));
    };
    const std::string_view needle = textOf(argc - 1);
    for (int i = 0; i < argc - 1; ++i) {
        if (containsFolded(textOf(i), needle)) {
            sqlite3_result_int(context, 1);
            return;
        }
    }
    sqlite3_result_int(context, 0);
}

void addSearchFunction(Database& db) {
    sqlite3_create_function_v2(db.handle(), "norv_search", 6, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               searchFunction, nullptr, nullptr, nullptr);
}

// Read connections wait for a writer only while it checkpoints or recovers the log.
void prepareReader(Database& db) {
    db.execute("PRAGMA busy_timeout = 5000");
    addSearchFunction(db);
}

void prepareStore(Database& db, const std::string& path) {
    try {
        prepareSchema(db);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot open the store file " + path + ": " + error.what());
    }
    addSearchFunction(db);
}

constexpr const char* kColumns =
    "uuid, date, raw, \"desc\", amount, balance, account, cat, sub, tags, type, needsReview, importedAt, modifiedAt";

// Turns rows (columns kColumns) into records. A listing is ordered by date, so the text of the
// last day is kept for the rows that follow on the same day.
class RecordReader {
public:
    TransactionDTO read(const Statement& row) {
        TransactionDTO record;
        record.uuid = formatUuid(rows::uuidFrom(row.blob(0)));
        record.date = dayText(row.integer(1));
        record.raw = row.text(2);
        record.desc = row.text(3);
        record.amount = row.real(4);
        if (!row.isNull(5)) record.balance = row.real(5);
        record.account = row.text(6);
        record.cat = row.text(7);
        record.sub = row.text(8);
        const std::string tags = row.text(9);
        if (tags != "[]") record.tags = decodeTextList(tags).value_or(std::vector<std::string>{});
        record.type = row.text(10);
        record.needsReview = row.integer(11) != 0;
        record.importedAt = formatTimestamp(rows::instantFrom(row.integer(12)));
        record.modifiedAt = formatTimestamp(rows::instantFrom(row.integer(13)));
        return record;
    }

private:
    const std::string& dayText(std::int64_t micros) {
        if (micros != lastDay_ || lastDayText_.empty()) {
            lastDay_ = micros;
            lastDayText_ = formatDayDate(rows::instantFrom(micros));
        }
        return lastDayText_;
    }

    std::int64_t lastDay_ = 0;
    std::string lastDayText_;
};

// Binds the fields that an insert and an update both write, from position 1 on.
void bindWritableFields(Statement& statement, const Transaction& t) {
    statement.bind(1, rows::micros(t.date)).bind(2, t.raw).bind(3, t.desc).bind(4, t.amount).bind(5, t.balance);
    statement.bind(6, t.account).bind(7, t.cat).bind(8, t.sub).bind(9, encodeTextList(t.tags)).bind(10, t.type);
    statement.bind(11, std::int64_t{t.needsReview}).bind(12, rows::micros(t.modifiedAt));
    statement.bind(13, canonicalForm(t.cat)).bind(14, canonicalForm(t.account));
}

void updateTransaction(Database& db, std::int64_t pk, const Transaction& t) {
    auto update = db.prepared(
        "UPDATE transactions SET date = ?1, raw = ?2, \"desc\" = ?3, amount = ?4, balance = ?5, account = ?6, "
        "cat = ?7, sub = ?8, tags = ?9, type = ?10, needsReview = ?11, modifiedAt = ?12, catKey = ?13, "
        "accountKey = ?14 WHERE pk = ?15");
    bindWritableFields(*update, t);
    update->bind(15, pk);
    update->run();
}

void insertTransaction(Database& db, const Transaction& t) {
    auto insert = db.prepared(
        "INSERT INTO transactions (date, raw, \"desc\", amount, balance, account, cat, sub, tags, type, "
        "needsReview, modifiedAt, catKey, accountKey, uuid, importedAt) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    bindWritableFields(*insert, t);
    insert->bind(15, rows::uuidBlob(t.uuid)).bind(16, rows::micros(t.importedAt));
    insert->run();
}

// The listing query for the filters that are present; each shape is prepared once.
std::string listingSql(const Request::Params& p, bool searching) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM transactions WHERE 1";
    const bool fromDay = p.from && parseDayDate(*p.from), toDay = p.to && parseDayDate(*p.to);
    if (fromDay) sql += " AND date >= :from";
    if (toDay) sql += " AND date <= :to";
    if (searching) sql += " AND norv_search(\"desc\", raw, cat, sub, account, :search)";
    if (p.category) sql += " AND catKey = :category";
    if (p.account) sql += " AND accountKey = :account";
    // A search alone reads every row: in file order, then sorting what it keeps, rather than
    // through the date index, which would fetch every row from a random place ("+" keeps the
    // index out of the ordering).
    const bool scansEverything = searching && !fromDay && !toDay && !p.category && !p.account;
    return sql + (scansEverything ? " ORDER BY +date DESC, pk DESC" : " ORDER BY date DESC, pk DESC") +
           " LIMIT :limit OFFSET :offset";
}

void bindIfPresent(Statement& statement, const char* name, const std::optional<std::string>& value) {
    if (int index = statement.indexOf(name); index > 0 && value) statement.bind(index, *value);
}

// The listing query for `params`, bound and ready to step, on `db`'s statement cache.
sqlite::Statement& preparedListing(Database& db, const std::optional<Request::Params>& params) {
    const Request::Params p = params.value_or(Request::Params{});
    const bool searching = p.search && !p.search->empty();
    sqlite::Statement& query = *db.prepared(listingSql(p, searching));  // the loan resets it, unbound
    if (int index = query.indexOf(":from"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.from)));
    if (int index = query.indexOf(":to"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.to)));
    if (searching) query.bind(query.indexOf(":search"), foldedForSearch(*p.search));
    bindIfPresent(query, ":category", p.category ? std::optional(canonicalForm(*p.category)) : std::nullopt);
    bindIfPresent(query, ":account", p.account ? std::optional(canonicalForm(*p.account)) : std::nullopt);
    // A negative limit means no limit (SQLite's -1); a negative offset means none.
    query.bind(query.indexOf(":limit"), p.limit && *p.limit >= 0 ? *p.limit : std::int64_t{-1});
    query.bind(query.indexOf(":offset"), p.offset && *p.offset > 0 ? *p.offset : std::int64_t{0});
    return query;
}

// Calls onRecord(TransactionDTO&&) for each listed transaction, in order, as its row is read.
template <class OnRecord>
void forEachListed(Database& db, const std::optional<Request::Params>& params, OnRecord onRecord) {
    sqlite::Statement& query = preparedListing(db, params);
    struct ResetAtEnd {
        sqlite::Statement& query;
        ~ResetAtEnd() { query.reset(); }
    } resetAtEnd{query};
    RecordReader reader;
    while (query.step()) onRecord(reader.read(query));
}

std::vector<TransactionDTO> listTransactions(Database& db, const std::optional<Request::Params>& params) {
    std::vector<TransactionDTO> records;
    forEachListed(db, params, [&](TransactionDTO&& record) { records.push_back(std::move(record)); });
    return records;
}

// Pieces of a streamed listing are about this large: big enough for few hand-offs, small enough
// that the answer's memory stays small.
constexpr size_t kPieceBytes = 128 * 1024;

// A long listing written into its sink as its rows are read. While the receiver has no room it
// pauses without holding a thread: the sink calls back once there is room, and the next pump goes
// on, on a reader thread. It takes a read connection only when the receiver first has room, and
// reads inside one read transaction, so the answer shows one state of the store however slowly it
// is taken; it shares the connections' owner, so it may outlive the store harmlessly.
class ListingStream : public std::enable_shared_from_this<ListingStream> {
public:
    // Told once: the failure that left nothing written (for the caller to answer), or nothing.
    using Done = std::function<void(std::exception_ptr)>;

    ListingStream(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                  std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps, Done done)
        : readers_(std::move(readers)), params_(std::move(params)), writer_(id), sink_(std::move(sink)),
          pumps_(std::move(pumps)), done_(std::move(done)) {}

    // Starts on a reader thread once the receiver has room.
    void start() { sink_->whenRoom([self = shared_from_this()] { self->pumpLater(); }); }

private:
    void pumpLater() {
        auto pumps = pumps_.lock();
        if (!pumps) {  // the store has gone: the answer cannot be completed
            if (begun_) sink_->abort();
            end(begun_ ? nullptr : std::make_exception_ptr(std::runtime_error("The store has closed")));
            return;
        }
        asio::post(*pumps, [self = shared_from_this()] { self->pump(); });
    }

    void pump() {
        if (!db_ && sink_->abandoned()) return end(nullptr);  // e.g. its client left before it began
        try {
            if (!db_) open();
            while (query_->step()) {
                if (!writer_.add(piece_, reader_.read(*query_))) throw std::runtime_error("Response could not be encoded");
                if (piece_.size() < kPieceBytes) continue;
                if (!send()) return;
                if (!sink_->hasRoom()) return start();
            }
            writer_.end(piece_);
            if (!send()) return;
            sink_->finish();
            end(nullptr);
        } catch (...) {
            if (!begun_) return end(std::current_exception());  // nothing written: answered whole
            sink_->abort();
            end(nullptr);
        }
    }

    void open() {
        db_ = readers_->take();
        db_->execute("BEGIN");
        query_ = &preparedListing(*db_, params_);
        writer_.begin(piece_);
    }

    // False when nobody receives the answer any more.
    bool send() {
        begun_ = true;
        const bool received = sink_->write(piece_);
        piece_.clear();
        if (!received) end(nullptr);
        return received;
    }

    // The connection goes back to the pool with no statement running and no transaction open.
    void end(std::exception_ptr failure) {
        if (db_) {
            if (query_) query_->reset();
            query_ = nullptr;
            if (!sqlite3_get_autocommit(db_->handle())) {
                try {
                    db_->execute("ROLLBACK");
                } catch (const std::exception&) {
                    db_.reset();  // not reusable: closed instead
                }
            }
            if (db_) readers_->giveBack(std::move(db_));
        }
        if (done_) std::exchange(done_, nullptr)(std::move(failure));
    }

    std::shared_ptr<ReadConnections> readers_;
    const std::optional<Request::Params> params_;
    ListAnswerWriter writer_;
    std::shared_ptr<AnswerSink> sink_;
    std::weak_ptr<asio::thread_pool> pumps_;
    Done done_;
    std::unique_ptr<Database> db_;
    sqlite::Statement* query_ = nullptr;
    RecordReader reader_;
    std::string piece_;
    bool begun_ = false;
};

// Small listings run at once; the rest (whole listings, searches, deep pages) on a reader thread.
bool isLongListingOf(const std::optional<Request::Params>& params) {
    constexpr std::int64_t kShortLimit = 200, kShortOffset = 1000;
    if (!params) return true;
    const bool searching = params->search && !params->search->empty();
    return searching || !params->limit || *params->limit < 0 || *params->limit > kShortLimit ||
           params->offset.value_or(0) > kShortOffset;
}

std::int64_t changeCountOf(Database& db) {
    auto query = db.prepared(kReadChangeCount);
    if (!query->step()) throw std::runtime_error("the store file has no change count");
    return query->integer(0);
}

size_t bytesOf(const TransactionDTO& t) {
    return 128 + t.raw.size() + t.desc.size() + t.account.size() + t.cat.size() + t.sub.size() + t.type.size() +
           16 * t.tags.size();
}

}  // namespace

std::optional<std::string> mirroredTransactionBody(Database& db, const Uuid& key) {
    auto query = db.prepared(std::string("SELECT ") + kColumns + " FROM transactions WHERE uuid = ? ORDER BY pk LIMIT 1");
    query->bind(1, rows::uuidBlob(key));
    if (!query->step()) return std::nullopt;
    std::string body;
    if (!appendRecord(body, RecordReader().read(*query))) return std::string();
    return body;
}

bool applyMirroredTransaction(Database& db, const Uuid& key, std::string_view body) {
    auto record = decodeTransaction(body);
    auto day = record ? parseDayDate(record->date) : std::nullopt;
    if (!day) return false;
    Transaction stored = makeTransaction(key, *day, *record);
    stored.importedAt = record->toImportedAt();
    stored.modifiedAt = record->toModifiedAt();
    if (auto pk = rows::findRow(db, "transactions", key)) {
        updateTransaction(db, *pk, stored);
        db.prepared("UPDATE transactions SET importedAt = ? WHERE pk = ?")
            ->bind(1, rows::micros(stored.importedAt))
            .bind(2, *pk)
            .run();
    } else {
        insertTransaction(db, stored);
    }
    return true;
}

DataStore::Impl::Impl(const std::string& storePath)
    : path(storePath), writerDb(openPrivately(storePath)), readers(std::make_shared<ReadConnections>(storePath, prepareReader)) {
    prepareStore(writerDb, path);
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
                },
            .beforeCommit =
                [this](Database& db) {
                    if (!fileIsStillThere()) throw DataStoreError::fileLost();
                    committingChangeCount = changeCountOf(db);
                    committingClock = clock->latest().text();
                    if (committingClock != savedClock) saveClock(db, clock->latest());
                },
            .committed =
                [this] {
                    knownChangeCount = committingChangeCount;
                    savedClock = committingClock;
                    if (queuedForMirror) mirrored->notifyQueued();
                }};
}

void DataStore::Impl::noteChange(Database& db, const char* kind, const Uuid& key) {
    recordLocalChange(db, *clock, mirrored != nullptr, kind, rows::uuidBlob(key));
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

// The watcher goes first (it queues work on the writer), then the writer and the readers.
DataStore::Impl::~Impl() { watcher.reset(); }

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
    announceRowsChangedElsewhere(db);
}

void DataStore::Impl::announceRowsChangedElsewhere(Database& db) {
    const std::int64_t changeCount = changeCountOf(db);
    if (changeCount == knownChangeCount) return;
    knownChangeCount = changeCount;
    if (onRemoteChange) onRemoteChange();
}

DataStore::DataStore(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}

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
    const bool isLong = isLongListingOf(params);
    auto body = [params = std::move(params)](Database& db) { return listTransactions(db, params); };
    if (!isLong) co_return impl_->readNow(std::move(body));
    auto reading = impl_->readLong(std::move(body));
    co_return co_await std::move(reading);
}

std::shared_ptr<MirrorLedger> DataStore::mirrorLedger() {
    if (impl_->ledger) return impl_->ledger;
    Impl* impl = impl_.get();
    auto runWrite = [impl](std::function<void(Database&)> body) { impl->writeAndWait(std::move(body)); };
    impl->ledger = std::make_shared<MirrorLedger>(impl->readers, runWrite, impl->clock, impl->clock->latest().device,
                                                  [impl] { impl->announceRemoteChange(); });
    impl->writer.runBetweenBatches([impl, ledger = impl->ledger](Database&) { impl->mirrored = ledger; });
    return impl->ledger;
}

void DataStore::forgetMirror() {
    impl_->writer.runBetweenBatches([](Database& db) { norv::forgetMirror(db); });
}

bool DataStore::tookNewDeviceId() const { return impl_->tookNewDeviceId; }

bool DataStore::isReadOnly() const { return sqlite3_db_readonly(impl_->writerDb.handle(), "main") == 1; }

void DataStore::stopWork() {
    impl_->watcher.reset();
    impl_->writer.halt();
    impl_->longReads->stop();
    impl_->longReads->join();
}

bool DataStore::isLongListing(const std::optional<Request::Params>& params) const { return isLongListingOf(params); }

asio::awaitable<void> DataStore::streamList(std::optional<Request::Params> params, std::int64_t id,
                                            std::shared_ptr<AnswerSink> sink) {
    auto streaming = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [this, params = std::move(params), id, sink = std::move(sink)](auto handler) mutable {
            // Kept by pointer: the completion handler moves only, and Done is a std::function.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            ListingStream::Done done = [waiting](std::exception_ptr failure) {
                auto executor = asio::get_associated_executor(*waiting);
                asio::post(executor, [waiting, failure] { std::move(*waiting)(failure); });
            };
            auto stream = std::make_shared<ListingStream>(impl_->readers, std::move(params), id, std::move(sink),
                                                          impl_->longReads, std::move(done));
            stream->start();
        },
        asio::use_awaitable);
    co_await std::move(streaming);
}

asio::awaitable<std::optional<TransactionDTO>> DataStore::get(std::string uuid) {
    co_return impl_->readNow([&uuid](Database& db) -> std::optional<TransactionDTO> {
        auto key = parseUuid(uuid);
        if (!key) return std::nullopt;
        auto query = db.prepared(std::string("SELECT ") + kColumns + " FROM transactions WHERE uuid = ? ORDER BY pk LIMIT 1");
        query->bind(1, rows::uuidBlob(*key));
        if (!query->step()) return std::nullopt;
        return RecordReader().read(*query);
    });
}

asio::awaitable<void> DataStore::upsert(TransactionDTO record) {
    auto key = parseUuid(record.uuid);
    auto day = parseDayDate(record.date);
    if (!key || !day) throw DataStoreError::invalidData("Bad UUID or date");
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto writing = impl_->write(bytesOf(record), [impl = impl_.get(), stored = makeTransaction(*key, *day, record)](Database& db) {
        if (auto pk = rows::findRow(db, "transactions", stored.uuid)) {
            updateTransaction(db, *pk, stored);  // importedAt stays as stored
        } else {
            insertTransaction(db, stored);
        }
        impl->noteChange(db, kTransactionKind, stored.uuid);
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
