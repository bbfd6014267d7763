#pragma once
// A long listing streamed into its receiver as its rows are read: its keys first, in one short
// read (Listing.hpp), then its rows in slices of a short read transaction each. No read is open
// while the receiver has no room, so a client that reads slowly, or not at all, keeps neither the
// store's write-ahead log from being reset nor a read connection. The answer lists the rows that
// matched when it began, in their order then, each as it is when its slice reads it; a row deleted
// meanwhile, or changed so that it matches no more, is left out. Internal to the query engine.

#include "NorvSyncLib/protocol/AnswerSink.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"

#include <asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace norv {

// Streams the listing into `sink` on the `pumps` threads. `done` is told once: the failure that
// left nothing written (for the caller to answer), or nothing. A receiver that leaves the answer
// unread for longer than `longestPause` once it has begun loses it, with its connection, so that
// no client holds an answer's keys and place for good.
void streamListing(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                   std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                   std::chrono::milliseconds longestPause, std::function<void(std::exception_ptr)> done);

}  // namespace norv
