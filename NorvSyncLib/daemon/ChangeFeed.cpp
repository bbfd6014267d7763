/*
 * Sends the store's change log to subscribed connections, keeping one cursor per connection. A
 * commit notice from any thread is posted to the executor, where it raises the announced number
 * and starts a delivery. Delivery reads pages from the oldest cursor up to that number and gives
 * subscribers the part they lack. Where the log no longer reaches back far enough, or a connection
 * is too far behind in reading, a resync event replaces the entries. The subscriber table and the
 * announced number have no lock, so they must be touched only on the executor's thread.
 */
#include "NorvSyncLib/daemon/ChangeFeed.hpp"

#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/store/DataStoreError.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace norv {

ChangeFeed::ChangeFeed(DataStore& store, asio::any_io_executor executor)
    : store_(store), executor_(std::move(executor)), announced_(store.newestChange()) {}

void ChangeFeed::subscribe(std::int64_t id, std::optional<std::int64_t> since, ReplyHandle reply) {
    // A negative `since` counts as 0, the start of the log.
    const std::int64_t cursor = since ? std::max<std::int64_t>(*since, 0) : store_.newestChange();
    subscribers_.insert_or_assign(reply.connectionId(), Subscriber{reply, cursor});
    // The answer goes out before the delivery, so the client knows its subscription succeeded
    // before catch-up events arrive.
    reply(Response::success(id, {.cursor = cursor}));
    if (since) deliver();
}

void ChangeFeed::unsubscribe(std::int64_t id, ReplyHandle reply) {
    const bool was = subscribers_.erase(reply.connectionId()) > 0;
    reply(Response::success(id, {.ok = was}));
}

void ChangeFeed::changed(std::int64_t upTo) {
    asio::post(executor_, [this, upTo] {
        // The maximum keeps a late notice with a lower number from moving the limit back.
        announced_ = std::max(announced_, upTo);
        deliver();
    });
}

// The log is read once from the oldest cursor, page by page; each subscriber takes its part.
void ChangeFeed::deliver() {
    bool more = true;
    while (more && !subscribers_.empty()) {
        std::int64_t oldest = INT64_MAX;
        for (const auto& [connection, subscriber] : subscribers_) oldest = std::min(oldest, subscriber.cursor);
        ChangePage page;
        try {
            page = store_.changesNow(oldest, kMostPerEvent, announced_);
        } catch (const DataStoreError&) {
            // Retrying is useful only if some cursor moved; otherwise the same read would fail
            // again without end.
            if (!resyncTooOld()) return;
            continue;
        }
        // No progress past the oldest cursor means that nothing announced is left to send.
        if (page.cursor <= oldest) return;
        for (auto it = subscribers_.begin(); it != subscribers_.end();) {
            it = sendTo(it->second, page) ? std::next(it) : subscribers_.erase(it);
        }
        more = page.more;
    }
}

// Deletions after some cursor were forgotten (the log keeps them for months): those subscribers
// list again, from the newest announced number. False when none of them could move on.
bool ChangeFeed::resyncTooOld() {
    bool moved = false;
    for (auto& [connection, subscriber] : subscribers_) {
        try {
            // Reads a single entry just to learn whether this cursor is still covered; the result
            // is dropped.
            store_.changesNow(subscriber.cursor, 1, announced_);
        } catch (const DataStoreError&) {
            // Compared before the next line raises the cursor, after which the test would always
            // be false.
            moved = moved || announced_ > subscriber.cursor;
            subscriber.cursor = std::max(subscriber.cursor, announced_);
            Response event = Response::eventNamed("changes");
            event.resync = true;
            event.cursor = subscriber.cursor;
            subscriber.reply.push(event);
        }
    }
    return moved;
}

bool ChangeFeed::sendTo(Subscriber& subscriber, const ChangePage& page) {
    const auto backlog = subscriber.reply.backlog();
    if (!backlog) return false;  // the connection has ended
    if (page.cursor <= subscriber.cursor) return true;
    Response event = Response::eventNamed("changes");
    if (*backlog > kMostBacklog) {
        // The entries are left out but the cursor still advances below, so the client has to list
        // again to learn of them.
        event.resync = true;
    } else {
        event.changes.emplace();
        for (const auto& change : page.changes) {
            // The page starts at the oldest cursor of all. With cursors 5 and 9 and a page up to
            // 12, one subscriber gets 6 to 12 and the other 10 to 12.
            if (change.n > subscriber.cursor) event.changes->push_back(change);
        }
    }
    subscriber.cursor = page.cursor;
    event.cursor = page.cursor;
    subscriber.reply.push(event);
    return true;
}

}  // namespace norv
