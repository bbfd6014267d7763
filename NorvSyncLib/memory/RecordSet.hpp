#pragma once
// The record rules the in-memory stores share: a transaction map keyed by uuid, its listing
// (newest `date` text first, then the `from`/`to`/`search`/`category`/`account` filters, then
// `offset` and `limit`), its statistics, and the one-shot armed error. Plain data: the owning
// store's strand guards it.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace norv {

using RecordMap = std::unordered_map<std::string, TransactionDTO>;

// The record stored under `uuid`, or empty.
template <class Map>
std::optional<typename Map::mapped_type> findRecord(const Map& records, const std::string& uuid) {
    auto found = records.find(uuid);
    if (found == records.end()) return std::nullopt;
    return found->second;
}

// The records the parameters select. A negative offset counts as 0; a negative limit as none.
std::vector<TransactionDTO> listRecords(const RecordMap& records, const std::optional<Request::Params>& params);

// Count, debit and credit totals, distinct categories and accounts, and the range of the dates
// that read as day-date texts.
Response::StatsPayload recordStats(const RecordMap& records);

// An error that the next contract operation throws, once.
class ArmedError {
public:
    void arm(std::exception_ptr error) { error_ = std::move(error); }
    bool isArmed() const { return error_ != nullptr; }
    // Disarms and throws the armed error, if there is one.
    void throwIfArmed();

private:
    std::exception_ptr error_;
};

}  // namespace norv
