#include "NorvSyncLib/store/ProgramCommits.hpp"

#include "NorvSyncLib/store/ChangeLog.hpp"
#include "NorvSyncLib/store/RecordKinds.hpp"
#include "NorvSyncLib/store/Schema.hpp"

#include <stdexcept>
#include <string_view>

namespace norv {

using sqlite::Database;

namespace {

std::int64_t changeCountOf(Database& db) {
    auto query = db.prepared(kReadChangeCount);
    if (!query->step()) throw std::runtime_error("the store file has no change count");
    return query->integer(0);
}

}  // namespace

ProgramCommits::ProgramCommits(Database& writerDb, bool readOnly, Hooks hooks)
    : readOnly_(readOnly),
      hooks_(std::move(hooks)),
      lastDataVersion_(writerDb.queryInteger("PRAGMA data_version")),
      knownChangeCount_(writerDb.queryInteger(kReadChangeCount)) {}

bool ProgramCommits::lookWanted() { return !lookQueued_.exchange(true); }

// A checkpoint that changes no data moves data_version too: the row-change count tells the two apart.
std::optional<std::int64_t> ProgramCommits::look(Database& db) {
    lookQueued_ = false;
    auto query = db.prepared("PRAGMA data_version");
    const std::int64_t version = query->step() ? query->integer(0) : lastDataVersion_;
    if (version == lastDataVersion_) return std::nullopt;
    lastDataVersion_ = version;
    if (!rowsChangedElsewhere(db)) return std::nullopt;
    stampOnItsOwn(db);
    return announce(db);
}

void ProgramCommits::beforeBatch(Database& db) {
    const bool elsewhere = rowsChangedElsewhere(db);
    if (elsewhere || stampsDue_) stamp(db);
    if (elsewhere) announce(db);
}

bool ProgramCommits::batchChangesRows(Database& db) {
    committingChangeCount_ = changeCountOf(db);
    return committingChangeCount_ != knownChangeCount_;
}

void ProgramCommits::committed() { knownChangeCount_ = committingChangeCount_; }

void ProgramCommits::stampAll(Database& db) {
    stampsDue_ = true;
    stampOnItsOwn(db);
}

// Whether the row-change count moved since last known (then it is known).
bool ProgramCommits::rowsChangedElsewhere(Database& db) {
    const std::int64_t changeCount = changeCountOf(db);
    if (changeCount == knownChangeCount_) return false;
    knownChangeCount_ = changeCount;
    stampsDue_ = true;
    return true;
}

// A failure (the file busy beyond the timeout, say) leaves the stamps due: the change log still
// holds them, and the next batch or look takes them. A step's change is logged as its session's
// (which step changed is not known), so each step of the session is stamped.
bool ProgramCommits::stamp(Database& db) {
    if (readOnly_) return false;
    try {
        const bool any = takeProgramChanges(db, [&](const char* kind, const std::string& keyBlob) {
            hooks_.stamp(db, kind, keyBlob);
            if (std::string_view(kind) != kSessionKind) return;
            auto steps = db.prepared("SELECT s.uuid FROM session_steps s JOIN sessions p ON p.pk = s.session WHERE p.uuid = ?");
            steps->bind(1, keyBlob);
            while (steps->step()) hooks_.stamp(db, kStepKind, steps->blob(0));
        });
        stampsDue_ = false;
        return any;
    } catch (const std::exception&) {
        stampsDue_ = true;
        return false;
    }
}

void ProgramCommits::stampOnItsOwn(Database& db) {
    if (readOnly_) return;
    bool stampedAny = false;
    try {
        sqlite::ScopedTransaction transaction(db, sqlite::ScopedTransaction::Kind::write);
        stampedAny = stamp(db);
        if (!stampsDue_) transaction.commit();
    } catch (const std::exception&) {
        stampsDue_ = true;
    }
    if (!stampsDue_) hooks_.stampedOnItsOwn(stampedAny);
}

std::int64_t ProgramCommits::announce(Database& db) {
    const std::int64_t newest = newestChangeIn(db);
    hooks_.announce(newest);
    return newest;
}

}  // namespace norv
