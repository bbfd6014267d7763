#pragma once
// The transfer records that every store takes and returns and that travel inside the socket
// messages. Plain values: any thread may copy them. An std::optional member is an optional JSON
// field (left out when empty, null reads as empty); every other member is required.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norv {

// Microseconds cover every day from year 1 to 9999 (the system clock's nanoseconds do not).
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

inline TimePoint currentTime() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

struct TransactionDTO {
    std::string uuid;
    std::string date;
    std::string raw;
    std::string desc;
    double amount = 0;
    std::optional<double> balance;
    std::string account;
    std::string cat;
    std::string sub;
    std::vector<std::string> tags;
    std::string type;
    bool needsReview = false;
    std::string importedAt;
    std::string modifiedAt;

    // `date` read as a day-date text in the local zone; empty when it does not read.
    std::optional<TimePoint> toDate() const;
    // `importedAt` / `modifiedAt` read as timestamp texts; the current time when they do not read.
    TimePoint toImportedAt() const;
    TimePoint toModifiedAt() const;
};

struct SessionStepDTO {
    std::string id;
    std::string sessionId;
    std::optional<std::string> parentStepId;
    std::int64_t orderIndex = 0;
    std::string kind;
    std::optional<std::string> wizard;
    std::string title;
    std::string scopeJSON;
    std::optional<std::string> clustersJSON;
    std::string actionsJSON;
    std::optional<std::string> groupingScopeHash;
    std::string status;
    std::string createdAt;
    std::string updatedAt;
};

struct SessionDTO {
    std::string id;
    std::string name;
    std::string status;
    std::optional<std::string> rootStepId;
    std::optional<std::string> currentStepId;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    std::string notes;
    std::string createdAt;
    std::string updatedAt;
    std::vector<SessionStepDTO> steps;
};

}  // namespace norv
