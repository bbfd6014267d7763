#pragma once
// What the store asks of the query engine that reads its records (query/QueryEngine.hpp): the
// listings, searches and reports it answers, and the upkeep of what they read beside the records
// (the search's index). The store declares what it needs and whoever opens a store hands it an
// engine; the engine reads the rows through the store's own headers, so the store knows nothing
// of how a listing is planned. Every member may be called from any thread, each on a connection
// of the caller's that no other thread uses meanwhile.

#include "NorvSyncLib/protocol/AnswerSink.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace asio {
class thread_pool;
}

namespace norv {

namespace sqlite {
class Database;
}
class ReadConnections;

class RecordQueries {
public:
    virtual ~RecordQueries() = default;

    // Once on every connection the store opens, before its first use: the SQL functions the
    // queries call.
    virtual void prepare(sqlite::Database& db) const = 0;
    // On the writer's connection when it has nothing else to do: a slice of upkeep, in a write
    // transaction of its own. Returns whether more is left; throws when the file is busy or full
    // (then it is tried again after the next write).
    virtual bool upkeep(sqlite::Database& db) const = 0;

    // Small listings are answered at once; the rest (whole listings, searches, deep pages) are
    // long: read on a reader thread, or streamed.
    virtual bool isLong(const std::optional<Request::Params>& params) const = 0;
    // On a read connection: the listing, filtered, then paged.
    virtual std::vector<TransactionDTO> list(sqlite::Database& db, const std::optional<Request::Params>& params) const = 0;
    // Streams a long listing into `sink` on the `pumps` threads, through `readers`; `done` is told
    // once (see query/ListingStream.hpp).
    virtual void stream(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                        std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                        std::chrono::milliseconds longestPause, std::function<void(std::exception_ptr)> done) const = 0;
    // On a read connection: the report of sums by month, category or account.
    virtual std::vector<ReportRowDTO> report(sqlite::Database& db, const std::optional<Request::Params>& params) = 0;
};

}  // namespace norv
