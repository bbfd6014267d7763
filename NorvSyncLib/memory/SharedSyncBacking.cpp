/*
 * Keeps the records, the delay and the partition flag in one State block and touches them only in
 * coroutines that onStrand runs on the block's strand, so no mutex is needed. Each operation
 * captures the shared pointer to State instead of this, so a pending one does not depend on the
 * object itself. The flag and the delay are merely stored and reported: readAll and apply do not
 * consult them, and acting on them is up to the caller of route().
 */
#include "NorvSyncLib/memory/SharedSyncBacking.hpp"

#include "NorvSyncLib/memory/OnStrand.hpp"

namespace norv {

struct SharedSyncBacking::State {
    State(asio::any_io_executor executor, std::chrono::nanoseconds delay)
        : strand(asio::make_strand(std::move(executor))), syncDelay(delay) {}

    Strand strand;
    Records records;
    std::chrono::nanoseconds syncDelay;
    bool isPartitioned = false;
};

SharedSyncBacking::SharedSyncBacking(asio::any_io_executor executor, std::chrono::nanoseconds syncDelay)
    : state_(std::make_shared<State>(std::move(executor), syncDelay)) {}

SharedSyncBacking::~SharedSyncBacking() = default;

asio::awaitable<SharedSyncBacking::Records> SharedSyncBacking::readAll() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<Records> { co_return s->records; });
}

asio::awaitable<void> SharedSyncBacking::apply(SyncChange change) {
    return onStrand(state_->strand, [s = state_, change = std::move(change)]() -> asio::awaitable<void> {
        // Whatever is not an Upsert has to be a Delete; with a third alternative in the variant,
        // the std::get below would throw for it.
        if (auto* upsert = std::get_if<SyncChange::Upsert>(&change.change)) {
            // No field of the two records is compared, so an older edit that arrives late replaces
            // a newer one.
            s->records.insert_or_assign(upsert->record.uuid, upsert->record);
        } else {
            // Erasing an absent uuid does nothing, so two devices may delete the same record.
            s->records.erase(std::get<SyncChange::Delete>(change.change).uuid);
        }
        co_return;
    });
}

asio::awaitable<void> SharedSyncBacking::setPartitioned(bool partitioned) {
    return onStrand(state_->strand, [s = state_, partitioned]() -> asio::awaitable<void> {
        s->isPartitioned = partitioned;
        co_return;
    });
}

asio::awaitable<bool> SharedSyncBacking::isPartitioned() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<bool> { co_return s->isPartitioned; });
}

asio::awaitable<std::chrono::nanoseconds> SharedSyncBacking::syncDelay() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<std::chrono::nanoseconds> { co_return s->syncDelay; });
}

asio::awaitable<void> SharedSyncBacking::setSyncDelay(std::chrono::nanoseconds delay) {
    return onStrand(state_->strand, [s = state_, delay]() -> asio::awaitable<void> {
        s->syncDelay = delay;
        co_return;
    });
}

asio::awaitable<SharedSyncBacking::Route> SharedSyncBacking::route() {
    return onStrand(state_->strand, [s = state_]() -> asio::awaitable<Route> {
        // Both values are read in one step on the strand; separate calls to isPartitioned() and
        // syncDelay() could straddle a change.
        co_return Route{s->isPartitioned, s->syncDelay};
    });
}

}  // namespace norv
