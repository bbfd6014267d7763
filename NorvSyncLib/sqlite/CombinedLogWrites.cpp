#include "NorvSyncLib/sqlite/CombinedLogWrites.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace norv::sqlite {
namespace {

constexpr const char* kName = "norv-combined-log";
// A larger run goes out at once: memory stays bounded whatever one transaction writes.
constexpr size_t kMostHeldBytes = 8 << 20;
// The underlying file's write takes at most this much in one call (it masks the length).
constexpr size_t kMostBytesPerCall = (128 << 10) - 4096;

sqlite3_vfs* underlying = nullptr;
sqlite3_vfs combined{};

// One open file. SQLite allocates the room (szOsFile); the underlying file lives just after it.
struct HeldFile {
    sqlite3_file base;  // first, as SQLite sees it
    sqlite3_file* real;
    bool isLog;
    // A database file: its log's name, and the log while it is open. A log: its database file.
    const char* logName = nullptr;
    HeldFile* log = nullptr;
    HeldFile* database = nullptr;
    // A log: the run of bytes not written yet, and where it starts.
    std::string held;
    sqlite3_int64 heldAt = 0;
    // A log whose held bytes could not be written refuses every write and sync: until its write
    // transaction ends (which then cannot commit over the missing frames), or for good when the
    // frames belonged to a commit already announced.
    int refusal = SQLITE_OK;
    bool refusedForGood = false;
};

constexpr size_t kHeldFileRoom = (sizeof(HeldFile) + 7) & ~size_t{7};

// Database files by their log's name, so that a log can find its database file when it opens.
// SQLite opens a log with the very text that sqlite3_filename_wal gives for its database file,
// so the address tells two connections to one file apart.
std::mutex registryMutex;
std::map<const char*, HeldFile*>& databasesByLogName() {
    static auto* byName = new std::map<const char*, HeldFile*>;
    return *byName;
}

HeldFile& held(sqlite3_file* file) { return *reinterpret_cast<HeldFile*>(file); }
const sqlite3_io_methods& realMethods(HeldFile& file) { return *file.real->pMethods; }

int writeHeld(HeldFile& file) {
    if (file.refusal != SQLITE_OK) {
        file.held.clear();
        return file.refusal;
    }
    int code = SQLITE_OK;
    for (size_t done = 0; done < file.held.size() && code == SQLITE_OK; done += kMostBytesPerCall) {
        const size_t piece = std::min(kMostBytesPerCall, file.held.size() - done);
        code = realMethods(file).xWrite(file.real, file.held.data() + done, static_cast<int>(piece),
                                        file.heldAt + static_cast<sqlite3_int64>(done));
    }
    file.held.clear();
    if (code != SQLITE_OK) file.refusal = code;
    return code;
}

int xClose(sqlite3_file* file) {
    HeldFile& self = held(file);
    const int written = self.isLog ? writeHeld(self) : SQLITE_OK;
    if (self.isLog && self.database) self.database->log = nullptr;
    if (!self.isLog) {
        std::lock_guard lock(registryMutex);
        auto& byName = databasesByLogName();
        if (auto found = byName.find(self.logName); found != byName.end() && found->second == &self) byName.erase(found);
        if (self.log) self.log->database = nullptr;
    }
    const int closed = realMethods(self).xClose(self.real);
    self.~HeldFile();
    return written != SQLITE_OK ? written : closed;
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    HeldFile& self = held(file);
    if (!self.isLog) return realMethods(self).xWrite(self.real, data, amount, offset);
    if (self.refusal != SQLITE_OK) return self.refusal;
    const auto bytes = static_cast<size_t>(amount);
    const bool continues = !self.held.empty() && offset == self.heldAt + static_cast<sqlite3_int64>(self.held.size());
    if (!continues || self.held.size() + bytes > kMostHeldBytes) {
        if (const int code = writeHeld(self); code != SQLITE_OK) return code;
        if (bytes >= kMostHeldBytes) return realMethods(self).xWrite(self.real, data, amount, offset);
        self.heldAt = offset;
    }
    self.held.append(static_cast<const char*>(data), bytes);
    return SQLITE_OK;
}

// Every other use of a log writes what it holds first.
template <class Call>
int afterWriting(sqlite3_file* file, Call call) {
    HeldFile& self = held(file);
    if (self.isLog) {
        if (const int code = writeHeld(self); code != SQLITE_OK) return code;
    }
    return call(self);
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return afterWriting(file, [=](HeldFile& self) { return realMethods(self).xRead(self.real, buffer, amount, offset); });
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    return afterWriting(file, [size](HeldFile& self) { return realMethods(self).xTruncate(self.real, size); });
}

int xSync(sqlite3_file* file, int flags) {
    return afterWriting(file, [flags](HeldFile& self) { return realMethods(self).xSync(self.real, flags); });
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    return afterWriting(file, [size](HeldFile& self) { return realMethods(self).xFileSize(self.real, size); });
}

int xFileControl(sqlite3_file* file, int op, void* argument) {
    return afterWriting(file, [op, argument](HeldFile& self) { return realMethods(self).xFileControl(self.real, op, argument); });
}

int xLock(sqlite3_file* file, int level) { return realMethods(held(file)).xLock(held(file).real, level); }
int xUnlock(sqlite3_file* file, int level) { return realMethods(held(file)).xUnlock(held(file).real, level); }
int xCheckReservedLock(sqlite3_file* file, int* out) {
    return realMethods(held(file)).xCheckReservedLock(held(file).real, out);
}
int xSectorSize(sqlite3_file* file) { return realMethods(held(file)).xSectorSize(held(file).real); }
int xDeviceCharacteristics(sqlite3_file* file) { return realMethods(held(file)).xDeviceCharacteristics(held(file).real); }

int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return realMethods(held(file)).xShmMap(held(file).real, region, size, extend, out);
}

// Before the shared index changes hands or announces frames, they are in the file.
int writeLogOf(HeldFile& database) { return database.log ? writeHeld(*database.log) : SQLITE_OK; }

// The log's write lock is slot 0 of the shared index.
constexpr int kWriteLockSlot = 0;

int xShmLock(sqlite3_file* file, int offset, int count, int flags) {
    HeldFile& self = held(file);
    writeLogOf(self);
    const bool writeEnds = offset == kWriteLockSlot && (flags & SQLITE_SHM_UNLOCK);
    if (writeEnds && self.log && !self.log->refusedForGood) self.log->refusal = SQLITE_OK;
    return realMethods(self).xShmLock(self.real, offset, count, flags);
}

// The barrier comes between the two copies of the index header that announce a commit: frames
// that fail to reach the file here cannot be taken back from that commit.
void xShmBarrier(sqlite3_file* file) {
    HeldFile& self = held(file);
    if (writeLogOf(self) != SQLITE_OK) self.log->refusedForGood = true;
    realMethods(self).xShmBarrier(self.real);
}

int xShmUnmap(sqlite3_file* file, int deleting) { return realMethods(held(file)).xShmUnmap(held(file).real, deleting); }

int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return realMethods(held(file)).xFetch(held(file).real, offset, amount, out);
}

int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    return realMethods(held(file)).xUnfetch(held(file).real, offset, pointer);
}

const sqlite3_io_methods kMethods = {
    3,
    xClose, xRead, xWrite, xTruncate, xSync, xFileSize,
    xLock, xUnlock, xCheckReservedLock, xFileControl, xSectorSize, xDeviceCharacteristics,
    xShmMap, xShmLock, xShmBarrier, xShmUnmap,
    xFetch, xUnfetch,
};

// The database file and its log meet by the log's name.
void introduce(HeldFile& file, const char* name, int flags) {
    std::lock_guard lock(registryMutex);
    auto& byName = databasesByLogName();
    if (file.isLog) {
        auto found = byName.find(name);
        if (found == byName.end()) return;
        file.database = found->second;
        found->second->log = &file;
    } else if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
        file.logName = sqlite3_filename_wal(name);
        byName[file.logName] = &file;
    }
}

// A file that did not open, or that this file system cannot wrap, ends here: SQLite closes only
// a file that has methods.
int abandon(HeldFile& self, sqlite3_file* file, int code) {
    if (self.real->pMethods) self.real->pMethods->xClose(self.real);
    self.~HeldFile();
    file->pMethods = nullptr;
    return code;
}

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = new (file) HeldFile{};
    self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeldFileRoom);
    self->isLog = (flags & SQLITE_OPEN_WAL) != 0;
    const int code = underlying->xOpen(underlying, name, self->real, flags, outFlags);
    if (code != SQLITE_OK) return abandon(*self, file, code);
    if (!self->real->pMethods || self->real->pMethods->iVersion < 3) return abandon(*self, file, SQLITE_CANTOPEN);
    introduce(*self, name, flags);
    file->pMethods = &kMethods;
    return SQLITE_OK;
}

}  // namespace

const char* combinedLogWritesVfs() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        underlying = sqlite3_vfs_find(nullptr);
        combined = *underlying;
        combined.zName = kName;
        combined.pNext = nullptr;
        combined.szOsFile = static_cast<int>(kHeldFileRoom) + underlying->szOsFile;
        combined.xOpen = xOpen;
        sqlite3_vfs_register(&combined, 0);
    });
    return kName;
}

}  // namespace norv::sqlite
