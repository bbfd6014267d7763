/*
 * Runs an import in two pipelined rounds: lookUpAll fetches what the daemon holds, planImport
 * turns that into writes, and sendRecords sends these as upserts. The rounds share the summary,
 * and the refused flags keep a record whose look-up failed out of the plan. A record ends as
 * failed, unchanged or one planned write, so it is counted once when all answers have arrived.
 */
#include "NorvSyncLib/import/Importer.hpp"

#include "NorvSyncLib/import/ImportPlan.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/transport/LineClient.hpp"

#include <algorithm>
#include <map>

namespace norv {
namespace {

void report(const ImportObserver& observer, const char* stage, size_t done, size_t total) {
    if (observer.progress) observer.progress(stage, done, total);
}

void refuse(const ImportObserver& observer, size_t line, const std::optional<Response>& answer) {
    // An empty answer means that the line did not decode; a decoded one without an error text
    // lacked the result the caller needs.
    if (observer.refused) observer.refused(line, answer ? answer->error.value_or("unexpected answer") : "unreadable answer");
}

// Keys looked up per request: each answer then carries a few hundred records.
constexpr size_t kKeysPerLookUp = 500;

// Looks every uuid up, in requests of many keys, with no write in flight on the connection, so
// that no read waits for a commit: the daemon parks a connection's reads behind its unanswered
// writes. A record is matched to its key by value, as the daemon writes keys in upper case.
std::vector<std::optional<TransactionDTO>> lookUpAll(LineClient& client, const std::vector<ImportRecord>& records,
                                                     ImportSummary& summary, std::vector<bool>& refused,
                                                     const ImportObserver& observer) {
    std::vector<std::optional<TransactionDTO>> existing(records.size());
    // Rounds up so that a shorter last group gets its own request: 1201 records make 3 requests,
    // the last for index 1000 to 1200, and no records make none.
    const size_t requests = (records.size() + kKeysPerLookUp - 1) / kKeysPerLookUp;
    size_t done = 0;
    auto keysOf = [&](size_t request) {
        const size_t first = request * kKeysPerLookUp;
        return std::pair{first, std::min(records.size(), first + kKeysPerLookUp)};
    };
    client.sendPipelined(
        "get", requests,
        [&](size_t request) {
            const auto [first, end] = keysOf(request);
            std::vector<std::string> uuids;
            for (size_t i = first; i < end; ++i) uuids.push_back(records[i].record.uuid);
            return Request::Params{.uuids = std::move(uuids)};
        },
        [&](size_t request, const std::string& answerLine) {
            const auto [first, end] = keysOf(request);
            done += end - first;
            report(observer, "Looking up", done, records.size());
            auto answer = decodeResponse(answerLine);
            // One such answer fails its whole group of up to 500 records, since it does not tell
            // which of them the store holds. Without the refused flag they would be planned as new
            // records.
            if (!answer || !answer->result || !answer->result->transactions) {
                for (size_t i = first; i < end; ++i) {
                    refuse(observer, records[i].line, answer);
                    ++summary.failed;
                    refused[i] = true;
                }
                return;
            }
            std::map<Uuid, TransactionDTO> found;
            for (auto& record : *answer->result->transactions) {
                if (auto key = parseUuid(record.uuid)) found.emplace(*key, std::move(record));
            }
            for (size_t i = first; i < end; ++i) {
                auto key = parseUuid(records[i].record.uuid);
                // The match is copied, not moved, as two records of a group may share a uuid. A
                // key without a match leaves existing[i] empty, which planImport takes for a new
                // record.
                if (auto match = key ? found.find(*key) : found.end(); match != found.end()) existing[i] = match->second;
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
            // i counts writes, not records, because unchanged and refused records have no write;
            // source leads back to the record and its line in the file.
            refuse(observer, records[writes[i].source].line, answer);
            ++summary.failed;
        });
    return summary;
}

}  // namespace norv
