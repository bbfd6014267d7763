// Session operations of the persistent store. A client reads and writes a session with all of
// its steps; an upsert makes the stored steps equal to the record's, inside one SQL transaction.
// Between devices each step travels as a record of its own (with its session's id), so that two
// devices editing different steps of one session both keep theirs.

#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/SessionRows.hpp"

#include <algorithm>

namespace norv {
namespace {

using sqlite::Database;
using Kind = sqlite::ScopedTransaction::Kind;

size_t bytesOf(const SessionDTO& session) {
    size_t bytes = 256 + session.name.size() + session.notes.size();
    for (const auto& step : session.steps) {
        bytes += 256 + step.title.size() + step.scopeJSON.size() + step.actionsJSON.size() +
                 step.clustersJSON.value_or("").size();
    }
    return bytes;
}

// The steps a write of the session may change (those it holds and those the record lists), each
// with its body before the write (while the store is mirrored).
using StepsBefore = std::vector<std::pair<Uuid, std::optional<std::string>>>;
StepsBefore stepsBeforeWrite(DataStore::Impl& impl, Database& db, const Uuid& sessionKey, const SessionDTO& record) {
    std::vector<Uuid> keys;
    if (auto sessionPk = rows::findRow(db, "sessions", sessionKey)) keys = stepKeysOf(db, *sessionPk);
    for (const auto& step : record.steps) {
        if (auto key = parseUuid(step.id)) keys.push_back(*key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    StepsBefore before;
    for (const auto& key : keys) before.emplace_back(key, impl.bodyBeforeChange(db, kStepKind, key));
    return before;
}

// Notes the steps whose body the write changed, and those it removed.
void noteChangedSteps(DataStore::Impl& impl, Database& db, const StepsBefore& before) {
    for (const auto& [key, body] : before) {
        if (body && mirroredKind(kStepKind)->body(db, key) == body) continue;
        impl.noteChange(db, kStepKind, key, body);
    }
}

}  // namespace

asio::awaitable<std::vector<SessionDTO>> DataStore::listSessions() {
    return impl_->readLong([](Database& db) {
        sqlite::ScopedTransaction reading(db, Kind::read);
        return allSessions(db);
    });
}

asio::awaitable<std::optional<SessionDTO>> DataStore::getSession(std::string uuid) {
    co_return impl_->readNow([&uuid](Database& db) -> std::optional<SessionDTO> {
        auto key = parseUuid(uuid);
        if (!key) return std::nullopt;
        sqlite::ScopedTransaction reading(db, Kind::read);
        return findSession(db, *key);
    });
}

asio::awaitable<void> DataStore::upsertSession(SessionDTO record) {
    auto key = parseUuid(record.id);
    if (!key) throw DataStoreError::invalidData("Bad session UUID: " + record.id);
    const size_t bytes = bytesOf(record);
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto writing = impl_->write(bytes, [impl = impl_.get(), key = *key, record = std::move(record)](Database& db) {
        const auto before = impl->bodyBeforeChange(db, kSessionKind, key);
        const StepsBefore stepsBefore = stepsBeforeWrite(*impl, db, key, record);
        const std::int64_t sessionPk = writeSession(db, key, record);
        for (const auto& step : record.steps) upsertStep(db, step, sessionPk, key);
        removeUnlistedSteps(db, sessionPk, record.steps);
        impl->noteChange(db, kSessionKind, key, before);
        noteChangedSteps(*impl, db, stepsBefore);
    });
    co_await std::move(writing);
}

asio::awaitable<bool> DataStore::deleteSession(std::string uuid) {
    auto key = parseUuid(uuid);
    if (!key) co_return false;
    auto writing = impl_->write(64, [impl = impl_.get(), key = *key](Database& db) {
        auto pk = rows::findRow(db, "sessions", key);
        if (!pk) return false;
        const std::vector<Uuid> steps = stepKeysOf(db, *pk);
        db.prepared("DELETE FROM sessions WHERE pk = ?")->bind(1, *pk).run();  // the steps go with it
        impl->noteChange(db, kSessionKind, key);
        for (const auto& step : steps) impl->noteChange(db, kStepKind, step);
        return true;
    });
    co_return co_await std::move(writing);
}

}  // namespace norv
