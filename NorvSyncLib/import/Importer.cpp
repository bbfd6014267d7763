#include "NorvSyncLib/import/Importer.hpp"

#include "NorvSyncLib/import/ImportPlan.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/LineClient.hpp"

namespace norv {
namespace {

void report(const ImportObserver& observer, const char* stage, size_t done, size_t total) {
    if (observer.progress) observer.progress(stage, done, total);
}

void refuse(const ImportObserver& observer, size_t line, const std::optional<Response>& answer) {
    if (observer.refused) observer.refused(line, answer ? answer->error.value_or("unexpected answer") : "unreadable answer");
}

// Looks every uuid up, with no write in flight on the connection, so that no read waits for a
// commit: the daemon parks a connection's reads behind its unanswered writes.
std::vector<std::optional<TransactionDTO>> lookUpAll(LineClient& client, const std::vector<ImportRecord>& records,
                                                     ImportSummary& summary, std::vector<bool>& refused,
                                                     const ImportObserver& observer) {
    std::vector<std::optional<TransactionDTO>> existing(records.size());
    size_t done = 0;
    client.sendPipelined(
        "get", records.size(), [&](size_t i) { return Request::Params{.uuid = records[i].record.uuid}; },
        [&](size_t i, const std::string& answerLine) {
            report(observer, "Looking up", ++done, records.size());
            auto answer = decodeResponse(answerLine);
            if (answer && answer->result && answer->result->transactions && !answer->result->transactions->empty()) {
                existing[i] = std::move(answer->result->transactions->front());
            } else if (!answer || answer->error != "Not found") {
                refuse(observer, records[i].line, answer);
                ++summary.failed;
                refused[i] = true;
            }
        });
    return existing;
}

}  // namespace

ImportSummary sendRecords(LineClient& client, const std::vector<ImportRecord>& records, const ImportObserver& observer) {
    ImportSummary summary;
    std::vector<bool> refused(records.size());
    const auto existing = lookUpAll(client, records, summary, refused, observer);
    const ImportPlan plan = planImport(records, existing, refused);
    summary.unchanged = plan.unchanged;
    const auto& writes = plan.writes;
    size_t done = 0;
    client.sendPipelined(
        "upsert", writes.size(), [&](size_t i) { return Request::Params{.transaction = writes[i].record}; },
        [&](size_t i, const std::string& answerLine) {
            report(observer, "Writing", ++done, writes.size());
            auto answer = decodeResponse(answerLine);
            if (answer && !answer->error) {
                ++(writes[i].adding ? summary.added : summary.updated);
                return;
            }
            refuse(observer, records[writes[i].source].line, answer);
            ++summary.failed;
        });
    return summary;
}

}  // namespace norv
