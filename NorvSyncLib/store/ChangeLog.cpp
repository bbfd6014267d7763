#include "NorvSyncLib/store/ChangeLog.hpp"

#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/DataStoreError.hpp"
#include "NorvSyncLib/store/RecordKinds.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

namespace norv {
namespace {

// In the order of the codes the triggers write.
constexpr std::array<const char*, 2> kKindNames = {kTransactionKind, kSessionKind};
constexpr std::array<const char*, 3> kSourceNames = {"program", "client", "device"};

template <size_t N>
std::string nameOf(const std::array<const char*, N>& names, std::int64_t code) {
    return code >= 0 && static_cast<size_t>(code) < N ? names[static_cast<size_t>(code)] : "unknown";
}

std::string keyText(const std::string& blob) {
    Uuid uuid{};
    if (blob.size() != uuid.size()) return {};
    std::memcpy(uuid.data(), blob.data(), uuid.size());
    return formatUuid(uuid);
}

// A record as the log names it: its kind's code, then its key.
std::string recordOf(const sqlite::Statement& row, int kindColumn) {
    return static_cast<char>(row.integer(kindColumn)) + row.blob(kindColumn + 1);
}

constexpr std::int64_t kSourceBits = 3, kConflictBit = 4;

ChangeDTO entryOf(const sqlite::Statement& row) {
    const std::int64_t source = row.integer(4);
    return {row.integer(0), nameOf(kKindNames, row.integer(1)), keyText(row.blob(2)), row.integer(3) != 0,
            nameOf(kSourceNames, source & kSourceBits), (source & kConflictBit) ? std::optional<bool>(true) : std::nullopt};
}

// Drops the older of two entries of one record; the order of the rest stays.
void keepNewestOfEachRecord(std::vector<ChangeDTO>& changes, const std::vector<std::string>& records) {
    std::unordered_map<std::string_view, size_t> newest;
    for (size_t at = 0; at < records.size(); ++at) newest[records[at]] = at;
    size_t kept = 0;
    for (size_t at = 0; at < changes.size(); ++at) {
        if (newest[records[at]] != at) continue;
        if (kept != at) changes[kept] = std::move(changes[at]);
        ++kept;
    }
    changes.resize(kept);
}

std::int64_t markOf(sqlite::Database& db, const char* column) {
    return db.queryInteger(std::string("SELECT ") + column + " FROM change_marks WHERE id = 1");
}

}  // namespace

void nameChangesSource(sqlite::Database& db, std::int64_t after, ChangeSource source) {
    db.prepared("UPDATE change_log SET source = source | ?1 WHERE n > ?2 AND source & ?3 = 0")
        ->bind(1, static_cast<std::int64_t>(source))
        .bind(2, after)
        .bind(3, kSourceBits)
        .run();
}

void markConflicts(sqlite::Database& db, std::int64_t after) {
    db.prepared("UPDATE change_log SET source = source | ?1 WHERE n > ?2")->bind(1, kConflictBit).bind(2, after).run();
}

ChangePage readChanges(sqlite::Database& db, std::int64_t since, std::int64_t limit, std::int64_t upTo) {
    sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);
    if (since > 0 && since < markOf(db, "floor")) throw DataStoreError::invalidData("Cursor too old; list again");
    ChangePage page{.cursor = since};
    std::vector<std::string> records;
    auto query = db.prepared("SELECT n, kind, key, deleted, source FROM change_log WHERE n > ? AND n <= ? ORDER BY n LIMIT ?");
    query->bind(1, since).bind(2, upTo).bind(3, limit + 1);
    while (query->step()) {
        if (static_cast<std::int64_t>(records.size()) == limit) {
            page.more = true;
            break;
        }
        page.changes.push_back(entryOf(*query));
        records.push_back(recordOf(*query, 1));
    }
    if (!page.changes.empty()) page.cursor = page.changes.back().n;
    keepNewestOfEachRecord(page.changes, records);
    return page;
}

std::int64_t newestChangeIn(sqlite::Database& db) {
    return db.queryInteger("SELECT ifnull(max(n), 0) FROM change_log");
}

namespace {

// A read of the log's entries after `after` up to `upTo`, in order, in slices of a read
// transaction each, so that a long read never keeps the store's write-ahead log from being reset.
// Entries up to a number already committed do not change, but for this upkeep's own removals.
template <class OnEntry>
void forEachEntry(ReadConnections& readers, std::int64_t after, std::int64_t upTo, OnEntry onEntry) {
    constexpr std::int64_t kEntriesPerSlice = 20000;
    for (bool more = true; more;) {
        readers.waitForCheckpoint();
        auto db = readers.borrow();
        sqlite::ScopedTransaction slice(*db, sqlite::ScopedTransaction::Kind::read);
        auto entries = (*db).prepared("SELECT n, kind, key FROM change_log WHERE n > ? AND n <= ? ORDER BY n LIMIT ?");
        entries->bind(1, after).bind(2, upTo).bind(3, kEntriesPerSlice);
        std::int64_t read = 0;
        while (entries->step()) {
            after = entries->integer(0);
            onEntry(after, *entries);
            ++read;
        }
        more = read == kEntriesPerSlice;
    }
}

}  // namespace

// Two passes: the newest entry of each record changed in the window, then every entry up to the
// window's end against them. A hash rather than SQL's join: the log has no index on records
// (appending stays cheap), and probing one is several times slower.
std::vector<std::int64_t> supersededChanges(ReadConnections& readers, std::int64_t from, std::int64_t upTo) {
    std::unordered_map<std::string, std::int64_t> newest;
    forEachEntry(readers, from, upTo, [&](std::int64_t n, const sqlite::Statement& entry) { newest[recordOf(entry, 1)] = n; });
    std::vector<std::int64_t> superseded;
    forEachEntry(readers, 0, upTo, [&](std::int64_t n, const sqlite::Statement& entry) {
        auto found = newest.find(recordOf(entry, 1));
        if (found != newest.end() && n < found->second) superseded.push_back(n);
    });
    return superseded;
}

void removeChanges(sqlite::Database& db, const std::vector<std::int64_t>& numbers, std::int64_t compacted) {
    const std::int64_t newest = newestChangeIn(db);
    auto remove = db.prepared("DELETE FROM change_log WHERE n = ?");
    for (std::int64_t n : numbers) {
        if (n == newest) continue;
        remove->bind(1, n).run();
        remove->reset();
    }
    db.prepared("UPDATE change_marks SET compacted = max(compacted, ?) WHERE id = 1")->bind(1, compacted).run();
}

std::int64_t compactedChanges(sqlite::Database& db) { return markOf(db, "compacted"); }

void noteChangeDay(sqlite::Database& db, const std::string& day, std::int64_t first) {
    db.prepared("INSERT OR IGNORE INTO change_days (day, first) VALUES (?, ?)")->bind(1, day).bind(2, first).run();
}

// The first number of the latest noted day up to `day` bounds what was logged before it. The
// floor becomes the newest deletion forgotten: a cursor below it may have missed one.
std::int64_t forgetDeletionsBefore(sqlite::Database& db, const std::string& day) {
    std::int64_t before = 0;
    std::string since;
    {
        auto query = db.prepared("SELECT day, first FROM change_days WHERE day <= ? ORDER BY day DESC LIMIT 1");
        if (!query->bind(1, day).step()) return 0;
        since = query->text(0);
        before = query->integer(1);
    }
    db.prepared("DELETE FROM change_days WHERE day < ?")->bind(1, since).run();
    // The newest entry stays, so that its number is never given again.
    const std::string forgotten =
        " FROM change_log WHERE n < ?1 AND deleted = 1 AND n < (SELECT max(n) FROM change_log)";
    std::int64_t newestForgotten = 0;
    {
        auto query = db.prepared("SELECT ifnull(max(n), 0)" + forgotten);
        if (query->bind(1, before).step()) newestForgotten = query->integer(0);
    }
    if (newestForgotten == 0) return 0;
    db.prepared("UPDATE change_marks SET floor = max(floor, ?) WHERE id = 1")->bind(1, newestForgotten).run();
    // With each deletion go the record's entries before it, which it had replaced: left alone,
    // they would show the record as still there.
    db.prepared("WITH forgotten AS MATERIALIZED (SELECT kind, key, n" + forgotten +
                ") DELETE FROM change_log WHERE n < ?1 AND n < (SELECT max(n) FROM change_log) AND EXISTS (SELECT 1 FROM "
                "forgotten AS d WHERE d.kind = change_log.kind AND d.key = change_log.key AND d.n >= change_log.n)")
        ->bind(1, before)
        .run();
    return sqlite3_changes(db.handle());
}

void continueNumbersPast(sqlite::Database& db, std::int64_t replacedNewest) {
    const std::int64_t newest = newestChangeIn(db);
    const std::int64_t next = std::max(newest, replacedNewest) + 1;
    if (newest > 0) {
        // The newest entry moves up: the next one takes the number after it. One already stamped
        // for the mirror stays so.
        db.prepared("UPDATE change_log SET n = ?1 WHERE n = ?2")->bind(1, next).bind(2, newest).run();
        db.prepared("UPDATE change_marks SET stamped = ?1 WHERE id = 1 AND stamped >= ?2")->bind(1, next).bind(2, newest).run();
    } else {
        // An empty log has no entry to move: a deletion of the nil key, which names no record and
        // is not stamped for the mirror, holds the number.
        db.prepared("INSERT INTO change_log (n, kind, key, deleted, source) VALUES (?1, 0, zeroblob(16), 1, ?2)")
            ->bind(1, next)
            .bind(2, static_cast<std::int64_t>(ChangeSource::device))
            .run();
    }
    db.prepared("UPDATE change_marks SET floor = max(floor, ?1) WHERE id = 1")->bind(1, next).run();
}

bool takeProgramChanges(sqlite::Database& db, const std::function<void(const char*, const std::string&)>& each) {
    const std::int64_t stamped = markOf(db, "stamped");
    std::int64_t last = stamped;
    {
        auto query = db.prepared("SELECT n, kind, key FROM change_log WHERE n > ? AND source = 0 ORDER BY n");
        query->bind(1, stamped);
        while (query->step()) {
            last = query->integer(0);
            const std::int64_t kind = query->integer(1);
            if (kind >= 0 && static_cast<size_t>(kind) < kKindNames.size()) each(kKindNames[kind], query->blob(2));
        }
    }
    // Past everything logged so far: the daemon's own entries after the mark need no stamp here.
    db.prepared("UPDATE change_marks SET stamped = (SELECT ifnull(max(n), 0) FROM change_log) WHERE id = 1")->run();
    return last != stamped;
}

}  // namespace norv
