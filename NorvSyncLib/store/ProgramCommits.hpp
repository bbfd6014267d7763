#pragma once
// Commits that other programs make to the store file, a supported way of changing its records.
// They are noticed on the writer's connection, where PRAGMA data_version moves only for other
// connections' commits, and told from a checkpoint or other file activity by the row-change count
// that triggers keep. Each record they changed is stamped as a change made here, so that it
// travels to the mirror like the daemon's own (a row another program deleted becomes a deletion),
// and the change is announced. A look happens between the writer's batches when the store's files
// change, and at the start of every batch, so that no such commit is taken for the batch's own.
// Writer's thread only, but for lookWanted().

#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norv {

class ProgramCommits {
public:
    struct Hooks {
        // Inside a write: stamps the change of one record (its key as stored), queueing it while
        // the store is mirrored.
        std::function<void(sqlite::Database&, const char* kind, const std::string& keyBlob)> stamp;
        // After stamping in a transaction of its own committed: whether anything was stamped.
        std::function<void(bool stampedAny)> stampedOnItsOwn;
        // Tells the store's clients and the change log's subscribers, up to the log's `newest`.
        std::function<void(std::int64_t newest)> announce;
    };

    // Takes what the file holds now as seen. `readOnly`: nothing can be stamped (the records
    // travel once a writer stamps them).
    ProgramCommits(sqlite::Database& writerDb, bool readOnly, Hooks hooks);

    // Any thread, on a change of the store's files: true when a look must be queued, false while
    // one waits (many file events make one look).
    bool lookWanted();
    // Between batches: looks for commits that changed rows, stamps them in a transaction of its
    // own and announces them; the change log's newest number when it announced.
    std::optional<std::int64_t> look(sqlite::Database& db);
    // Inside a batch's transaction before its writes: stamps and announces rows changed since the
    // last look, which only other connections can have done.
    void beforeBatch(sqlite::Database& db);
    // Inside a batch's transaction just before COMMIT: whether the batch changed rows. Once the
    // COMMIT succeeded, committed() takes the batch's count as seen.
    bool batchChangesRows(sqlite::Database& db);
    void committed();
    // Between batches: stamps every change other programs made while nobody stamped them (the
    // store was not mirrored, or the daemon was not running), in a transaction of its own.
    void stampAll(sqlite::Database& db);

private:
    bool rowsChangedElsewhere(sqlite::Database& db);
    bool stamp(sqlite::Database& db);  // whether anything was stamped
    void stampOnItsOwn(sqlite::Database& db);
    std::int64_t announce(sqlite::Database& db);

    // Constant after construction.
    const bool readOnly_;
    const Hooks hooks_;
    // Writer's thread.
    std::int64_t lastDataVersion_ = 0;
    // Row changes counted in the file as of the last commit seen, and as of the batch being
    // committed now.
    std::int64_t knownChangeCount_ = 0;
    std::int64_t committingChangeCount_ = 0;
    bool stampsDue_ = false;  // other programs' changes wait to be stamped
    // Any thread.
    std::atomic<bool> lookQueued_{false};
};

}  // namespace norv
