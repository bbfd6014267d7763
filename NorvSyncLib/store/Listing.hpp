#pragma once
// Listings of transactions: the query for the filters present (filtered, then paged), a whole
// listing read at once, and a long listing streamed into its receiver as its rows are read.
// Internal to the store.

#include "NorvSyncLib/protocol/AnswerSink.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/store/ReadConnections.hpp"

#include <asio/thread_pool.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <chrono>
#include <optional>
#include <vector>

namespace norv {

std::vector<TransactionDTO> listTransactions(sqlite::Database& db, const std::optional<Request::Params>& params);

// Small listings run at once; the rest (whole listings, searches, deep pages) on a reader thread.
bool isLongListingOf(const std::optional<Request::Params>& params);

// Streams the listing into `sink` on the `pumps` threads, in one read transaction. `done` is told
// once: the failure that left nothing written (for the caller to answer), or nothing. A receiver
// that leaves the answer unread for longer than `longestPause` once it has begun loses it, with
// its connection: the read transaction would keep the write-ahead log from being reset meanwhile.
void streamListing(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                   std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                   std::chrono::milliseconds longestPause, std::function<void(std::exception_ptr)> done);

}  // namespace norv
