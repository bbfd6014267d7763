#pragma once
// Subscriptions to the store's change log: a subscribed connection gets, after each commit that
// changed records, one unasked line {"event":"changes","changes":[...],"cursor":K} with the
// entries after its previous cursor, in order, none missing and none twice (its own writes
// included, after their answers). A subscriber whose unsent bytes pass a bound gets
// {"event":"changes","resync":true,"cursor":K} instead, and lists again. Runs on the server's
// thread; changed() may be called from any thread.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/transport/ReplyHandle.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace norv {

class DataStore;

class ChangeFeed {
public:
    // Entries in one event at most; a longer catch-up goes out in several.
    static constexpr std::int64_t kMostPerEvent = 10000;
    // A subscriber with more unsent bytes than this is told to list again instead.
    static constexpr size_t kMostBacklog = 4 << 20;

    // `executor` is the server's request executor; the feed reads the log there. Made before the
    // store takes writes: what the log holds then is all announced.
    ChangeFeed(DataStore& store, asio::any_io_executor executor);

    // Server's thread. Answers {"cursor":M}: `since` when given (entries after it follow at once),
    // else the newest number now. A second subscribe on a connection moves its cursor.
    void subscribe(std::int64_t id, std::optional<std::int64_t> since, ReplyHandle reply);
    // Server's thread. Answers {"ok":true}, or {"ok":false} when the connection was not subscribed.
    void unsubscribe(std::int64_t id, ReplyHandle reply);
    // Any thread: the log has new entries, up to number `upTo`, that may be sent.
    void changed(std::int64_t upTo);

private:
    struct Subscriber {
        ReplyHandle reply;
        std::int64_t cursor;
    };

    void deliver();
    bool resyncTooOld();
    // Sends `page`'s entries after the subscriber's cursor; false when it has gone.
    bool sendTo(Subscriber& subscriber, const ChangePage& page);

    DataStore& store_;
    asio::any_io_executor executor_;
    std::unordered_map<std::uint64_t, Subscriber> subscribers_;
    // Entries past this belong to a batch still being answered: a writer hears of its own
    // write only after the answer, and a later batch's entries may already be in the log.
    std::int64_t announced_;
};

}  // namespace norv
