/*
 * Record operations first check the armed error, then work on localCache alone. A write also goes
 * to propagate, which asks the shared set for its route and spawns carryChange on the executor,
 * outside the device's strand. When the carrying ends, its handler posts finish() back to the
 * strand, where drainSyncTasks waits for it. Drain before pulling: a pull replaces the whole
 * cache, and without the drain it can drop this device's own changes that are still travelling.
 */
#include "NorvSyncLib/memory/SimulatedSyncStore.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/memory/OnStrand.hpp"
#include "NorvSyncLib/memory/RecordSet.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

namespace norv {
namespace {

// A handle to one background sync task; finished and awaited on the device's strand.
struct SyncTask {
    // The timer serves as a signal: with an expiry of time_point::max() it does not run out in
    // practice, and cancel() is what wakes the waiter.
    explicit SyncTask(const Strand& strand) : finishedSignal(strand, asio::steady_timer::time_point::max()) {}

    void finish() {
        // cancel() wakes only those already waiting, so the flag is what lets a later wait()
        // return at once instead of hanging. Both run on the strand, so finish() cannot slip in
        // between the check of the flag and the start of the wait.
        finished = true;
        finishedSignal.cancel();
    }
    asio::awaitable<void> wait() {
        if (finished) co_return;
        std::error_code woken;  // the cancellation that finish() sends
        // A cancelled wait completes with an error, which plain use_awaitable would throw; here it
        // is the normal way to wake up.
        co_await finishedSignal.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }

    bool finished = false;
    asio::steady_timer finishedSignal;
};

// Carries one change to the shared set after the delay; an interrupted wait only makes the
// change land early. Applying it can fail only for want of memory.
asio::awaitable<void> carryChange(std::shared_ptr<SharedSyncBacking> backing, SyncChange change,
                                  std::chrono::nanoseconds delay) {
    // Each change has its own timer, so nothing orders two of them. If the delay is cut from 100
    // ms to 10 ms, a change made 50 ms after another is due first, at 60 ms against 100 ms.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await backing->apply(std::move(change));
}

// The change never reached the shared set: said, since nothing else will tell.
void logCarryFailure(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        logLine(std::string("A change could not be carried to the shared set: ") + error.what());
    }
}

}  // namespace

// shared_from_this lets the completion handler in propagate hold a share of the State, so the
// strand it posts to still exists however late the change lands.
struct SimulatedSyncStore::State : std::enable_shared_from_this<SimulatedSyncStore::State> {
    State(asio::any_io_executor executor, std::shared_ptr<SharedSyncBacking> backing)
        : executor(executor), strand(asio::make_strand(executor)), backing(std::move(backing)) {}

    asio::any_io_executor executor;
    Strand strand;
    std::shared_ptr<SharedSyncBacking> backing;
    RecordMap localCache;
    std::vector<std::shared_ptr<SyncTask>> syncTasks;
    ArmedError armed;

    // Sends the change unless the shared set is partitioned at this moment; the delay is read now.
    asio::awaitable<void> propagate(SyncChange change) {
        // The device suspends here with its cache already changed, so its other operations can run
        // and see the write before the route is known.
        auto route = co_await backing->route();
        if (route.partitioned) co_return;  // never sent, not even after the partition heals
        auto task = std::make_shared<SyncTask>(strand);
        // Recorded before the task is spawned, so a drain that begins once upsert or delete_ has
        // completed finds it. Those operations return when the task has started, not when the
        // change has landed.
        syncTasks.push_back(task);
        // The handler runs on the executor, while the task's flag and timer belong to the strand,
        // hence the post. It finishes the task after a failure too; otherwise a drain would wait
        // forever for a change that could not be carried.
        asio::co_spawn(executor, carryChange(backing, std::move(change), route.delay),
                       [self = shared_from_this(), task](std::exception_ptr failure) {
                           logCarryFailure(failure);
                           asio::post(self->strand, [task] { task->finish(); });
                       });
    }
};

SimulatedSyncStore::SimulatedSyncStore(asio::any_io_executor executor, std::string deviceID,
                                       std::shared_ptr<SharedSyncBacking> backing)
    : deviceID_(std::move(deviceID)), backing_(backing), state_(std::make_shared<State>(std::move(executor), backing)) {}

SimulatedSyncStore::~SimulatedSyncStore() = default;

asio::awaitable<void> SimulatedSyncStore::setError(std::exception_ptr error) {
    return onStrand(state_->strand, [s = state_, error]() -> asio::awaitable<void> {
        s->armed.arm(error);
        co_return;
    });
}

asio::awaitable<void> SimulatedSyncStore::pull() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<void> {
        // The old cache stays in place until the copy has arrived. A local write made during this
        // wait is overwritten by the next line and shows again only after a pull that follows its
        // landing.
        auto records = co_await s->backing->readAll();
        s->localCache = std::move(records);
    });
}

asio::awaitable<void> SimulatedSyncStore::drainSyncTasks() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<void> {
        // Iterates over a copy, because each wait suspends and a write made meanwhile may append
        // to syncTasks, which would invalidate the iterators.
        const auto recorded = s->syncTasks;
        for (const auto& task : recorded) co_await task->wait();
        s->syncTasks.clear();
    });
}

asio::awaitable<std::vector<TransactionDTO>> SimulatedSyncStore::list(std::optional<Request::Params> params) {
    return onStrand(state_->strand, [s = state_, params = std::move(params)]() -> asio::awaitable<std::vector<TransactionDTO>> {
        s->armed.throwIfArmed();
        co_return listRecords(s->localCache, params);
    });
}

asio::awaitable<std::optional<TransactionDTO>> SimulatedSyncStore::get(std::string uuid) {
    return onStrand(state_->strand, [s = state_, uuid = std::move(uuid)]() -> asio::awaitable<std::optional<TransactionDTO>> {
        s->armed.throwIfArmed();
        co_return findRecord(s->localCache, uuid);
    });
}

asio::awaitable<void> SimulatedSyncStore::upsert(TransactionDTO record) {
    return onStrand(state_->strand, [s = state_, record = std::move(record)]() -> asio::awaitable<void> {
        // Thrown before the cache is touched, so a failed upsert leaves no trace on the device or
        // in the shared set.
        s->armed.throwIfArmed();
        s->localCache.insert_or_assign(record.uuid, record);
        SyncChange change = SyncChange::upsert(record);
        co_await s->propagate(std::move(change));
    });
}

asio::awaitable<bool> SimulatedSyncStore::delete_(std::string uuid) {
    return onStrand(state_->strand, [s = state_, uuid = std::move(uuid)]() -> asio::awaitable<bool> {
        s->armed.throwIfArmed();
        if (s->localCache.erase(uuid) == 0) co_return false;  // the shared set is not contacted
        SyncChange change = SyncChange::delete_(uuid);
        co_await s->propagate(std::move(change));
        // True means that the local copy held the record; it is returned during a partition too,
        // when the deletion was not sent.
        co_return true;
    });
}

asio::awaitable<Response::StatsPayload> SimulatedSyncStore::stats() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<Response::StatsPayload> {
        s->armed.throwIfArmed();
        co_return recordStats(s->localCache);
    });
}

asio::awaitable<std::vector<SessionDTO>> SimulatedSyncStore::listSessions() { co_return std::vector<SessionDTO>{}; }

asio::awaitable<std::optional<SessionDTO>> SimulatedSyncStore::getSession(std::string) { co_return std::nullopt; }

asio::awaitable<void> SimulatedSyncStore::upsertSession(SessionDTO) { co_return; }

asio::awaitable<bool> SimulatedSyncStore::deleteSession(std::string) { co_return false; }

}  // namespace norv
