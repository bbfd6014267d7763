#pragma once
// Small builders for test records.

#include "NorvSyncLib/protocol/Records.hpp"

#include <string>

namespace norv::test {

inline TransactionDTO transaction(std::string uuid, std::string date, double amount = -1.0,
                                  std::string cat = "Food", std::string account = "Main") {
    return {std::move(uuid), std::move(date), "RAW", "Desc", amount, std::nullopt, std::move(account),
            std::move(cat), "Sub", {"tag"}, "DEBIT", false, "", ""};
}

inline SessionStepDTO step(std::string id, std::int64_t orderIndex, std::string sessionId = "ignored") {
    return {std::move(id), std::move(sessionId), std::nullopt, orderIndex, "scope", std::nullopt, "Step",
            "{\"q\":1}", std::nullopt, "[]", std::nullopt, "open", "", ""};
}

inline SessionDTO session(std::string id, std::vector<SessionStepDTO> steps = {}, std::string name = "Session") {
    return {std::move(id), std::move(name), "active", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            "", "", "", std::move(steps)};
}

}  // namespace norv::test
