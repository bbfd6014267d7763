/*
 * Decides when the change log is compacted and carries the work between two threads. After a
 * commit, logged compares the log's growth with a threshold and posts findSuperseded to the pool,
 * which only reads. Its result returns through runBetweenBatches to removeSlice, which deletes a
 * part and queues itself again until the list is done. compacting_ spans that whole path, so one
 * compaction runs at a time.
 */
#include "NorvSyncLib/store/ChangeLogUpkeep.hpp"

#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/ChangeLog.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>

namespace norv {
namespace {

// "YYYY-MM-DD" in UTC, `daysAgo` days before now.
std::string utcDay(int daysAgo) {
    const auto then = std::chrono::system_clock::now() - std::chrono::days(daysAgo);
    return formatTimestamp(std::chrono::time_point_cast<std::chrono::microseconds>(then)).substr(0, 10);
}

}  // namespace

ChangeLogUpkeep::ChangeLogUpkeep(GroupCommitWriter& writer, std::shared_ptr<ReadConnections> readers,
                                 std::shared_ptr<asio::thread_pool> threads, Limits limits)
    : writer_(writer), readers_(std::move(readers)), threads_(std::move(threads)), limits_(limits) {}

void ChangeLogUpkeep::began(sqlite::Database& db, std::int64_t newest) {
    const std::string today = utcDay(0);
    if (today == today_) return;
    try {
        // Runs before the batch writes, so its first entry takes the number after newest: with 41
        // newest, the day is noted as starting at 42.
        noteChangeDay(db, today, newest + 1);
        forgetDeletionsBefore(db, utcDay(limits_.deletionsKeptDays));
        today_ = today;
    } catch (const std::exception&) {
        // The file is busy or full: the next batch tries again.
    }
}

void ChangeLogUpkeep::logged(sqlite::Database& db, std::int64_t newest) {
    if (compacting_) return;
    try {
        if (compacted_ < 0) compacted_ = compactedChanges(db);
    } catch (const std::exception&) {
        return;
    }
    // With the default limits, a log left at 300000 entries waits for 150000 new numbers; after a
    // start entries_ is 0, so 50000 are enough.
    if (newest - compacted_ < std::max(limits_.leastAppended, entries_ / 2)) return;
    compacting_ = true;
    asio::post(*threads_, [this, from = compacted_, newest] { findSuperseded(from, newest); });
}

void ChangeLogUpkeep::findSuperseded(std::int64_t from, std::int64_t upTo) {
    auto removal = std::make_shared<Removal>();
    removal->upTo = upTo;
    try {
        removal->numbers = supersededChanges(*readers_, from, upTo);
        auto db = readers_->borrow();
        // The superseded entries are still in the table here, hence the subtraction.
        removal->entriesLeft = (*db).queryInteger("SELECT count(*) FROM change_log") -
                               static_cast<std::int64_t>(removal->numbers.size());
    } catch (const std::exception&) {
        // This is a pool thread, so clearing the flag is handed to the writer's.
        writer_.runBetweenBatches([this](sqlite::Database&) { compacting_ = false; });
        return;
    }
    writer_.runBetweenBatches([this, removal](sqlite::Database& db) { removeSlice(db, removal, 0); });
}

// One slice per transaction, and the next slice queued behind the batches waiting now, so that
// removing a million entries never holds writes back for long.
void ChangeLogUpkeep::removeSlice(sqlite::Database& db, std::shared_ptr<const Removal> removal, size_t at) {
    // 45000 numbers at 20000 a slice end at 20000, 40000 and 45000; an empty list is its own last
    // slice and still moves the mark.
    const size_t end = std::min(removal->numbers.size(), at + limits_.removedPerTransaction);
    const bool last = end == removal->numbers.size();
    try {
        sqlite::ScopedTransaction transaction(db, sqlite::ScopedTransaction::Kind::write);
        const std::vector<std::int64_t> slice(removal->numbers.begin() + static_cast<std::ptrdiff_t>(at),
                                              removal->numbers.begin() + static_cast<std::ptrdiff_t>(end));
        // Zero leaves the stored mark unchanged, so a removal broken off midway is searched again
        // from the old mark.
        removeChanges(db, slice, last ? removal->upTo : 0);
        transaction.commit();
    } catch (const std::exception&) {
        compacting_ = false;  // tried again after the next commit
        return;
    }
    if (last) {
        compacted_ = removal->upTo;
        entries_ = removal->entriesLeft;
        compacting_ = false;
        return;
    }
    writer_.runBetweenBatches([this, removal, end](sqlite::Database& next) { removeSlice(next, removal, end); });
}

}  // namespace norv
