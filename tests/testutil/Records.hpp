#pragma once
// Small builders for test records.

#include "NorvSyncLib/protocol/Records.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace norv::test {

// A readable UUID for tests: `group` (8 hex digits) first, `n` in the last group; or `a` and `b`
// side by side there (a step `b` of session `a`, say).
inline std::string numberedKey(const char* group, unsigned long long n) {
    char key[40];
    std::snprintf(key, sizeof key, "%.8s-0000-4000-8000-%012llu", group, n % 1000000000000ULL);
    return key;
}
inline std::string numberedKey(const char* group, unsigned a, unsigned b) {
    return numberedKey(group, static_cast<unsigned long long>(a % 1000000) * 1000000 + b % 1000000);
}
// The same with the group given as a number (its 8 hex digits): one group per client, say.
inline std::string numberedKey(std::uint32_t group, unsigned long long n) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", group);
    return numberedKey(text, n);
}
// Keys of the form 00000000-0000-4000-8000-0000000000NN.
inline std::string key(int n) { return numberedKey("00000000", static_cast<unsigned long long>(n)); }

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
