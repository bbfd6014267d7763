/*
 * Keeps transactions and sessions in two maps and serves them through coroutines that run on one
 * strand. Public methods wrap their work in a lambda and hand it to onStrand, so the maps, the
 * armed error, the delay and the observer need no lock. Contract operations test the armed error
 * before anything else, while the set-up and inspection methods do not throw it. Only a
 * transaction upsert can pause midway, and there another operation may run between its check and
 * its write.
 */
#include "NorvSyncLib/memory/MockSyncStore.hpp"

#include "NorvSyncLib/memory/OnStrand.hpp"
#include "NorvSyncLib/memory/RecordSet.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>

namespace norv {

// Held by shared_ptr, with a copy in every operation's lambda, so that these fields live until the
// last started body ends. Apart from the strand itself, they are to be read or written only inside
// such a body.
struct MockSyncStore::State {
    explicit State(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

    Strand strand;
    RecordMap transactions;
    std::unordered_map<std::string, SessionDTO> sessions;
    ArmedError armed;
    std::optional<std::chrono::nanoseconds> upsertDelay;
    UpsertObserver onUpsert;
};

MockSyncStore::MockSyncStore(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

MockSyncStore::~MockSyncStore() = default;

asio::awaitable<void> MockSyncStore::setError(std::exception_ptr error) {
    return onStrand(state_->strand, [s = state_, error]() -> asio::awaitable<void> {
        // Replaces an error armed earlier and not yet thrown; only one is held.
        s->armed.arm(error);
        co_return;
    });
}

// The exception pointer keeps the type, so the caller of the failing operation can catch
// MockSyncError itself.
asio::awaitable<void> MockSyncStore::setError(MockSyncError error) { return setError(std::make_exception_ptr(error)); }

asio::awaitable<void> MockSyncStore::setUpsertDelay(std::optional<std::chrono::nanoseconds> delay) {
    return onStrand(state_->strand, [s = state_, delay]() -> asio::awaitable<void> {
        s->upsertDelay = delay;
        co_return;
    });
}

asio::awaitable<void> MockSyncStore::setOnUpsert(UpsertObserver observer) {
    return onStrand(state_->strand, [s = state_, observer = std::move(observer)]() -> asio::awaitable<void> {
        s->onUpsert = observer;
        co_return;
    });
}

asio::awaitable<void> MockSyncStore::seed(std::vector<TransactionDTO> records) {
    return onStrand(state_->strand, [s = state_, records = std::move(records)]() -> asio::awaitable<void> {
        for (const auto& record : records) s->transactions.insert_or_assign(record.uuid, record);
        co_return;
    });
}

asio::awaitable<void> MockSyncStore::seedSession(SessionDTO session) {
    return onStrand(state_->strand, [s = state_, session = std::move(session)]() -> asio::awaitable<void> {
        s->sessions.insert_or_assign(session.id, session);
        co_return;
    });
}

asio::awaitable<std::unordered_map<std::string, TransactionDTO>> MockSyncStore::transactions() {
    // Returns a copy taken on the strand; later changes to the store do not show in it.
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<RecordMap> { co_return s->transactions; });
}

asio::awaitable<std::unordered_map<std::string, SessionDTO>> MockSyncStore::sessions() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<std::unordered_map<std::string, SessionDTO>> {
        co_return s->sessions;
    });
}

asio::awaitable<bool> MockSyncStore::hasArmedError() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<bool> { co_return s->armed.isArmed(); });
}

asio::awaitable<std::optional<std::chrono::nanoseconds>> MockSyncStore::upsertDelay() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<std::optional<std::chrono::nanoseconds>> {
        co_return s->upsertDelay;
    });
}

asio::awaitable<std::vector<TransactionDTO>> MockSyncStore::list(std::optional<Request::Params> params) {
    return onStrand(state_->strand, [s = state_, params = std::move(params)]() -> asio::awaitable<std::vector<TransactionDTO>> {
        s->armed.throwIfArmed();
        co_return listRecords(s->transactions, params);
    });
}

asio::awaitable<std::optional<TransactionDTO>> MockSyncStore::get(std::string uuid) {
    return onStrand(state_->strand, [s = state_, uuid = std::move(uuid)]() -> asio::awaitable<std::optional<TransactionDTO>> {
        s->armed.throwIfArmed();
        co_return findRecord(s->transactions, uuid);
    });
}

asio::awaitable<void> MockSyncStore::upsert(TransactionDTO record) {
    return onStrand(state_->strand, [s = state_, record = std::move(record)]() -> asio::awaitable<void> {
        // Tested once, before the wait: an error armed during the delay hits the next contract
        // operation that starts, not this one.
        s->armed.throwIfArmed();
        // The delay is read here once, so changing it does not touch a wait in progress. The
        // strand is free during the wait, and writes follow the end of the waits: an upsert
        // waiting 50 ms overwrites one of the same uuid that started later with no delay and
        // finished first.
        if (s->upsertDelay) {
            asio::steady_timer timer(s->strand, *s->upsertDelay);
            co_await timer.async_wait(asio::use_awaitable);  // throws when the wait is cancelled
        }
        // The record is stored before the observer sees it, so an observer that throws fails the
        // upsert but leaves the record in the map.
        auto& stored = s->transactions.insert_or_assign(record.uuid, record).first->second;
        if (s->onUpsert) s->onUpsert(stored);
    });
}

asio::awaitable<bool> MockSyncStore::delete_(std::string uuid) {
    return onStrand(state_->strand, [s = state_, uuid = std::move(uuid)]() -> asio::awaitable<bool> {
        s->armed.throwIfArmed();
        // erase returns 0 or 1 here, so false means that the uuid was not stored.
        co_return s->transactions.erase(uuid) > 0;
    });
}

asio::awaitable<Response::StatsPayload> MockSyncStore::stats() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<Response::StatsPayload> {
        s->armed.throwIfArmed();
        co_return recordStats(s->transactions);
    });
}

asio::awaitable<std::vector<SessionDTO>> MockSyncStore::listSessions() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<std::vector<SessionDTO>> {
        s->armed.throwIfArmed();
        std::vector<SessionDTO> sessions;
        sessions.reserve(s->sessions.size());
        for (const auto& [id, session] : s->sessions) sessions.push_back(session);
        // Latest updatedAt text first; equal texts by id, so that the order is stable.
        std::sort(sessions.begin(), sessions.end(), [](const SessionDTO& a, const SessionDTO& b) {
            // The texts are compared, not times: "2024-9-01" would come before "2024-10-01", as
            // '9' is above '1'.
            return a.updatedAt != b.updatedAt ? a.updatedAt > b.updatedAt : a.id < b.id;
        });
        co_return sessions;
    });
}

asio::awaitable<std::optional<SessionDTO>> MockSyncStore::getSession(std::string uuid) {
    return onStrand(state_->strand, [s = state_, uuid = std::move(uuid)]() -> asio::awaitable<std::optional<SessionDTO>> {
        s->armed.throwIfArmed();
        co_return findRecord(s->sessions, uuid);
    });
}

asio::awaitable<void> MockSyncStore::upsertSession(SessionDTO session) {
    return onStrand(state_->strand, [s = state_, session = std::move(session)]() -> asio::awaitable<void> {
        s->armed.throwIfArmed();
        // Neither the upsert delay nor the observer applies to sessions.
        s->sessions.insert_or_assign(session.id, session);
        co_return;
    });
}

asio::awaitable<bool> MockSyncStore::deleteSession(std::string uuid) {
    return onStrand(state_->strand, [s = state_, uuid = std::move(uuid)]() -> asio::awaitable<bool> {
        s->armed.throwIfArmed();
        co_return s->sessions.erase(uuid) > 0;
    });
}

}  // namespace norv
