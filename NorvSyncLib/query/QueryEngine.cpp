/*
 * Puts one face on the listing, search index and report code: the methods forward to free
 * functions and decide nothing themselves. The object's only state is the kept report sums, which
 * `report` passes along on each call.
 */
#include "NorvSyncLib/query/QueryEngine.hpp"

#include "NorvSyncLib/query/Listing.hpp"
#include "NorvSyncLib/query/ListingStream.hpp"
#include "NorvSyncLib/query/ReportSums.hpp"
#include "NorvSyncLib/query/SearchIndex.hpp"

namespace norv {

// Rows changed since they were indexed are indexed a slice at a time: a write that comes
// meanwhile waits for one slice at most.
constexpr int kIndexedPerSlice = 200;

QueryEngine::QueryEngine() : reportSums_(std::make_unique<KeptSums>()) {}

// Defined here, where `KeptSums` is complete; the header only declares it, and deleting through
// the `unique_ptr` needs the full type.
QueryEngine::~QueryEngine() = default;

// SQLite registers functions per connection, so each connection that uses them needs this call.
void QueryEngine::prepare(sqlite::Database& db) const { addSearchFunctions(db); }

// True means the slice was full, so more rows may be waiting.
bool QueryEngine::upkeep(sqlite::Database& db) const { return indexWaitingRows(db, kIndexedPerSlice); }

bool QueryEngine::isLong(const std::optional<Request::Params>& params) const { return isLongListingOf(params); }

std::vector<TransactionDTO> QueryEngine::list(sqlite::Database& db, const std::optional<Request::Params>& params) const {
    return listTransactions(db, params);
}

void QueryEngine::stream(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                         std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                         std::chrono::milliseconds longestPause, std::function<void(std::exception_ptr)> done) const {
    streamListing(std::move(readers), std::move(params), id, std::move(sink), std::move(pumps), longestPause, std::move(done));
}

std::vector<ReportRowDTO> QueryEngine::report(sqlite::Database& db, const std::optional<Request::Params>& params) {
    return keptReport(db, *reportSums_, params);
}

}  // namespace norv
