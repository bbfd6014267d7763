#include "NorvSyncLib/daemon/ChangeFeed.hpp"

#include "NorvSyncLib/store/DataStore.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace norv {

ChangeFeed::ChangeFeed(DataStore& store, asio::any_io_executor executor)
    : store_(store), executor_(std::move(executor)), announced_(store.newestChange()) {}

void ChangeFeed::subscribe(std::int64_t id, std::optional<std::int64_t> since, ReplyHandle reply) {
    const std::int64_t cursor = since ? std::max<std::int64_t>(*since, 0) : store_.newestChange();
    subscribers_.insert_or_assign(reply.connectionId(), Subscriber{reply, cursor});
    reply(Response::success(id, {.cursor = cursor}));
    if (since) deliver();
}

void ChangeFeed::unsubscribe(std::int64_t id, ReplyHandle reply) {
    const bool was = subscribers_.erase(reply.connectionId()) > 0;
    reply(Response::success(id, {.ok = was}));
}

void ChangeFeed::changed(std::int64_t upTo) {
    asio::post(executor_, [this, upTo] {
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
        const ChangePage page = store_.changesNow(oldest, kMostPerEvent, announced_);
        if (page.changes.empty()) return;
        for (auto it = subscribers_.begin(); it != subscribers_.end();) {
            it = sendTo(it->second, page) ? std::next(it) : subscribers_.erase(it);
        }
        more = page.more;
    }
}

bool ChangeFeed::sendTo(Subscriber& subscriber, const ChangePage& page) {
    const auto backlog = subscriber.reply.backlog();
    if (!backlog) return false;  // the connection has ended
    if (page.cursor <= subscriber.cursor) return true;
    Response event = Response::eventNamed("changes");
    if (*backlog > kMostBacklog) {
        event.resync = true;
    } else {
        event.changes.emplace();
        for (const auto& change : page.changes) {
            if (change.n > subscriber.cursor) event.changes->push_back(change);
        }
    }
    subscriber.cursor = page.cursor;
    event.cursor = page.cursor;
    subscriber.reply.push(event);
    return true;
}

}  // namespace norv
