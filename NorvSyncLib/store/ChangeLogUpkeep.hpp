#pragma once
// Keeps the change log near one entry per record, off the write path. Appending never looks for
// a record's older entry; once enough entries were appended, a reader thread finds those that a
// newer entry of the same record replaced, and the writer removes them between its batches, a
// slice per transaction. On the first batch of each day, deletions logged more than
// `deletionsKeptDays` before are forgotten, and cursors older than them answered "too old".

#include "NorvSyncLib/sqlite/GroupCommitWriter.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"

#include <asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norv {

class ChangeLogUpkeep {
public:
    struct Limits {
        // Entries appended since the last compaction before the next, at least; and at least
        // half the entries the log kept then, so that compacting costs a bounded share.
        std::int64_t leastAppended = 50000;
        size_t removedPerTransaction = 20000;
        int deletionsKeptDays = 90;
    };

    // Holds on to the writer, which must outlive every task this queues (declare this first).
    ChangeLogUpkeep(GroupCommitWriter& writer, std::shared_ptr<ReadConnections> readers,
                    std::shared_ptr<asio::thread_pool> threads, Limits limits);

    // Writer's thread, inside a batch's transaction before its writes; `newest` is the log's
    // newest number then. Never throws: what fails is tried again with a later batch.
    void began(sqlite::Database& db, std::int64_t newest);
    // Writer's thread, outside a transaction: the log grew to `newest`.
    void logged(sqlite::Database& db, std::int64_t newest);

private:
    struct Removal {
        std::vector<std::int64_t> numbers;
        std::int64_t upTo;
        std::int64_t entriesLeft;
    };

    void findSuperseded(std::int64_t from, std::int64_t upTo);  // a reader thread
    void removeSlice(sqlite::Database& db, std::shared_ptr<const Removal> removal, size_t at);

    GroupCommitWriter& writer_;
    std::shared_ptr<ReadConnections> readers_;
    std::shared_ptr<asio::thread_pool> threads_;
    Limits limits_;
    // Writer's thread only.
    std::int64_t compacted_ = -1;  // -1: not read from the file yet
    std::int64_t entries_ = 0;     // what the last compaction left
    bool compacting_ = false;
    std::string today_;
};

}  // namespace norv
