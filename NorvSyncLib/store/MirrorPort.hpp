#pragma once
// What the store lends a mirror: the one way in from above (DataStore::mirrorPort). The mirror's
// side of the file (mirror/ledger) reads through the readers and writes only through the store's
// one writer, so no client write competes with a second read-write connection; it stamps with the
// store's clock and tells the store's clients of what it applied. The store, for its part, rings
// `onQueued`'s callback after each commit that queued records for the server. Every member may be
// used from any thread but the writer's; the port must not be used once the store stopped its work.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norv {

namespace sqlite {
class Database;
}
class HybridClock;
class ReadConnections;

struct MirrorPort {
    using WriteBody = std::function<void(sqlite::Database&)>;

    // Read-only connections to the file: each read sees the last committed state.
    std::shared_ptr<ReadConnections> readers;
    // Runs `body` as a job of the store's writer, in a savepoint of the batch's transaction, and
    // returns once the batch is committed; throws what the body or the commit threw.
    std::function<void(WriteBody body)> writeAndWait;
    // Runs each body as a job of its own, in order, queued together so that they share a
    // transaction as far as the writer's batch allows (each undone alone if it fails); returns
    // once all are done, and throws the first failure.
    std::function<void(std::vector<WriteBody> bodies)> writeAllAndWait;
    // The clock every change made here is stamped with.
    std::shared_ptr<HybridClock> clock;
    // This store file's device id.
    std::string device;
    // Tells the store's clients that records changed from elsewhere (after the commit that did it).
    std::function<void()> announce;
    // Sets what the store calls, on its writer's thread, after each commit that queued records for
    // the server (null: nothing). The callback must only hand work on.
    std::function<void(std::function<void()> onQueued)> onQueued;
};

}  // namespace norv
