#pragma once
// The query engine: listings of transactions (filtered, then paged) and their streaming, the
// search's index of candidates, and the report's sums, reading the store's rows through the
// store's headers. It answers what the store asks of it (RecordQueries); hand one to each store
// opened. Its kept sums are shared by the store's readers, so one engine serves one store file.

#include "NorvSyncLib/store/RecordQueries.hpp"

namespace norv {

class KeptSums;

class QueryEngine final : public RecordQueries {
public:
    QueryEngine();
    ~QueryEngine() override;
    QueryEngine(const QueryEngine&) = delete;
    QueryEngine& operator=(const QueryEngine&) = delete;

    void prepare(sqlite::Database& db) const override;
    bool upkeep(sqlite::Database& db) const override;
    bool isLong(const std::optional<Request::Params>& params) const override;
    std::vector<TransactionDTO> list(sqlite::Database& db, const std::optional<Request::Params>& params) const override;
    void stream(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                std::chrono::milliseconds longestPause, std::function<void(std::exception_ptr)> done) const override;
    std::vector<ReportRowDTO> report(sqlite::Database& db, const std::optional<Request::Params>& params) override;

private:
    const std::unique_ptr<KeptSums> reportSums_;  // the readers' copy of the report's kept sums
};

}  // namespace norv
