#include "NorvSyncLib/store/StoreBackup.hpp"

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/Schema.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace norv {
namespace {

using sqlite::Database;

std::string reasonOf(int error) { return std::strerror(error); }

// A file made beside its final place, removed unless kept.
struct TemporaryFile {
    explicit TemporaryFile(const std::string& finalPath) : path(finalPath + ".partial-XXXXXX") {
        const int fd = ::mkstemp(path.data());  // owner-only
        if (fd < 0) throw std::runtime_error("cannot write beside " + finalPath + ": " + reasonOf(errno));
        ::close(fd);
    }
    ~TemporaryFile() {
        if (!kept) {
            ::unlink(path.c_str());
            ::unlink((path + "-journal").c_str());
            ::unlink((path + "-wal").c_str());
            ::unlink((path + "-shm").c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    std::string path;
    bool kept = false;
};

std::optional<struct stat> statusOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

void syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + reasonOf(errno));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) throw std::runtime_error("cannot write " + path + " to disk: " + reasonOf(error));
}

void syncDirectoryOf(const std::string& path) {
    const std::string directory = parentDirectory(path);
    syncPath(directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY);
}

// Moves `from` to `to` unless something is there already.
void renameIntoFreePlace(const std::string& from, const std::string& to) {
    int error = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    // File systems without RENAME_NOREPLACE: a link fails just as well when the name is taken.
    if (error == EINVAL) {
        error = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        if (error == 0) ::unlink(from.c_str());
    }
    if (error == EEXIST) throw std::runtime_error(to + " exists; name a new file");
    if (error != 0) throw std::runtime_error("cannot write " + to + ": " + reasonOf(error));
}

void copyPages(Database& from, Database& to) {
    sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    if (!backup) throw sqlite::SqliteError(sqlite3_errcode(to.handle()), sqlite3_errmsg(to.handle()));
    // All pages in one step: one read transaction, so the copy is one moment of the store.
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) throw sqlite::SqliteError(stepped, sqlite3_errstr(stepped));
    if (finished != SQLITE_OK) throw sqlite::SqliteError(finished, sqlite3_errmsg(to.handle()));
}

void countRecords(Database& db, StoreCopySummary& summary) {
    summary.transactions = db.queryInteger("SELECT count(*) FROM transactions");
    summary.sessions = db.queryInteger("SELECT count(*) FROM sessions");
}

std::int64_t sizeOf(const std::string& path) {
    const auto info = statusOf(path);
    return info ? static_cast<std::int64_t>(info->st_size) : 0;
}

// A URI's path: what would end it or read as an escape is escaped.
std::string uriPath(const std::string& path) {
    std::string uri = "file:";
    for (const unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri;
}

// Read as the bytes stand: no lock, no journal looked for, nothing written beside the file.
sqlite3* openUnchanged(const std::string& file, const std::string& shown) {
    sqlite3* db = nullptr;
    const int code = sqlite3_open_v2((uriPath(file) + "?immutable=1").c_str(), &db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        const std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + shown + ": " + reason);
    }
    return db;
}

std::string firstRow(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
        const auto* value = sqlite3_column_text(statement, 0);
        text = value ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return text;
}

void checkIsStore(sqlite3* db, const std::string& shown) {
    std::string tables;
    try {
        tables = firstRow(db,
                          "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                          "name IN ('transactions', 'sessions', 'session_steps')");
    } catch (const std::exception& error) {
        // A file whose list of tables cannot be read is a damaged store, or not one at all.
        const bool damaged = (sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT;
        throw std::runtime_error(shown + (damaged ? " is damaged: " : " is not a NorvSync store: ") + error.what());
    }
    const std::int64_t version = std::stoll(firstRow(db, "PRAGMA user_version"));
    if (tables != "3" || version <= 0) throw std::runtime_error(shown + " is not a NorvSync store");
    if (version > kSchemaVersion) {
        throw std::runtime_error(shown + " is a store of schema " + schemaVersionText(version) + ", newer than the " +
                                 schemaVersionText(kSchemaVersion) + " this version opens");
    }
    std::string integrity;
    try {
        integrity = firstRow(db, "PRAGMA integrity_check(1)");
    } catch (const std::exception& error) {
        integrity = error.what();
    }
    if (integrity != "ok") throw std::runtime_error(shown + " is damaged: " + integrity);
}

StoreCopySummary checkedCopy(const std::string& file, const std::string& shown) {
    sqlite3* db = openUnchanged(file, shown);
    StoreCopySummary summary{shown, 0, 0, sizeOf(file)};
    try {
        checkIsStore(db, shown);
        summary.transactions = std::stoll(firstRow(db, "SELECT count(*) FROM transactions"));
        summary.sessions = std::stoll(firstRow(db, "SELECT count(*) FROM sessions"));
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    return summary;
}

// What can be told of a copy without reading it: that it is a file, with no log beside it.
void checkIsWholeFile(const std::string& file) {
    const auto info = statusOf(file);
    if (!info) throw std::runtime_error("cannot read " + file + ": " + reasonOf(ENOENT));
    if (!S_ISREG(info->st_mode)) throw std::runtime_error(file + " is not a file");
    if (sizeOf(file + "-wal") > 0) {
        throw std::runtime_error(file + " has a write-ahead log beside it (" + file +
                                 "-wal) that may hold part of its data; restore a file written by norv backup");
    }
}

void copyBytes(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read " + from + ": " + reasonOf(errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    std::string failure = out < 0 ? "cannot write " + to + ": " + reasonOf(errno) : "";
    char buffer[1 << 16];
    while (failure.empty()) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = "cannot read " + from + ": " + reasonOf(errno);
        for (ssize_t written = 0; failure.empty() && written < got;) {
            const ssize_t wrote = ::write(out, buffer + written, static_cast<size_t>(got - written));
            if (wrote < 0 && errno != EINTR) failure = "cannot write " + to + ": " + reasonOf(errno);
            if (wrote > 0) written += wrote;
        }
    }
    if (failure.empty() && ::fsync(out) != 0) failure = "cannot write " + to + " to disk: " + reasonOf(errno);
    ::close(in);
    if (out >= 0) ::close(out);
    if (!failure.empty()) throw std::runtime_error(failure);
}

bool hasTable(Database& db, const char* name) {
    auto query = db.prepared("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    query->bind(1, std::string_view(name));
    return query->step();
}

// Folds the replaced store's log into its file and closes it, so that no log of it is left beside
// the store's name. The newest number its change log gave (0 when it cannot be read: a damaged
// store is what a restore is for).
std::int64_t settleReplacedStore(const std::string& storePath) {
    std::int64_t newest = 0;
    try {
        Database replaced(storePath);
        replaced.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        if (hasTable(replaced, "change_log")) newest = newestChangeIn(replaced);
    } catch (const std::exception&) {
    }
    // The last connection to close removes both; another one still open keeps them.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (statusOf(storePath + suffix)) {
            throw std::runtime_error("another program has the store open (" + storePath + suffix +
                                     " is in use); close it and restore again");
        }
    }
    return newest;
}

// The restored copy opened as the daemon would open it (an older schema is brought up to date),
// its change log numbered past the replaced store's, and closed with nothing beside it.
void prepareRestored(const std::string& path, std::int64_t replacedNewest) {
    Database restored(path);
    prepareSchema(restored);
    sqlite::ScopedTransaction numbering(restored, sqlite::ScopedTransaction::Kind::write);
    continueNumbersPast(restored, replacedNewest);
    numbering.commit();
    restored.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

std::string replacedPath(const std::string& storePath) { return storePath + ".before-restore"; }

StoreCopySummary backupStore(Database& source, const std::string& destination) {
    if (destination.empty() || destination.front() != '/') {
        throw std::runtime_error("the backup's path must be absolute: " + destination);
    }
    if (statusOf(destination)) throw std::runtime_error(destination + " exists; name a new file");
    TemporaryFile temporary(destination);
    StoreCopySummary summary{destination, 0, 0, 0};
    {
        Database copy(temporary.path);
        copyPages(source, copy);
        // One file, readable without a log beside it.
        copy.execute("PRAGMA journal_mode = DELETE");
        countRecords(copy, summary);
    }
    syncPath(temporary.path, O_RDONLY);
    renameIntoFreePlace(temporary.path, destination);
    temporary.kept = true;
    syncDirectoryOf(destination);
    summary.bytes = sizeOf(destination);
    return summary;
}

StoreCopySummary checkStoreCopy(const std::string& file) {
    checkIsWholeFile(file);
    return checkedCopy(file, file);
}

StoreCopySummary restoreStore(const std::string& file, const std::string& storePath) {
    checkIsWholeFile(file);
    TemporaryFile temporary(storePath);
    copyBytes(file, temporary.path);
    // The copy is what is checked (once; the whole check reads every page): the file may change
    // while it is copied.
    StoreCopySummary summary = checkedCopy(temporary.path, file);
    const bool replacing = statusOf(storePath).has_value();
    const std::int64_t replacedNewest = replacing ? settleReplacedStore(storePath) : 0;
    prepareRestored(temporary.path, replacedNewest);
    syncPath(temporary.path, O_RDONLY);
    if (replacing && ::rename(storePath.c_str(), replacedPath(storePath).c_str()) != 0) {
        throw std::runtime_error("cannot move " + storePath + " aside: " + reasonOf(errno));
    }
    if (::rename(temporary.path.c_str(), storePath.c_str()) != 0) {
        const std::string reason = reasonOf(errno);
        if (replacing) ::rename(replacedPath(storePath).c_str(), storePath.c_str());
        throw std::runtime_error("cannot put the copy in place of " + storePath + ": " + reason);
    }
    temporary.kept = true;
    syncDirectoryOf(storePath);
    summary.bytes = sizeOf(storePath);
    return summary;
}

}  // namespace norv
