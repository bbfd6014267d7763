#pragma once
// The three persistent models as the store holds them in memory between the database rows and
// the transfer records, with their declared defaults and their conversions to records. They
// never leave the store. Plain values, touched on the store's thread only.

#include "NorvSyncLib/protocol/Records.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norv {

using Bytes = std::string;  // raw bytes, e.g. a JSON document's UTF-8 form

struct Transaction {
    Uuid uuid = randomUuid();
    TimePoint date = currentTime();
    std::string raw;
    std::string desc;
    double amount = 0;
    std::optional<double> balance;
    std::string account;
    std::string cat = "Other";
    std::string sub = "Unknown";
    std::vector<std::string> tags;
    std::string type = "UNKNOWN";
    bool needsReview = false;
    TimePoint importedAt = currentTime();
    TimePoint modifiedAt = currentTime();
};

// A new transaction as the store creates it: every given field set, both timestamps now.
Transaction makeTransaction(const Uuid& uuid, TimePoint date, const TransactionDTO& record);

struct SessionStep {
    Uuid uuid = randomUuid();
    Uuid sessionId = randomUuid();
    std::optional<Uuid> parentStepId;
    std::int64_t orderIndex = 0;
    std::string kindRaw = "scope";
    std::optional<std::string> wizardRaw;
    std::string statusRaw = "open";
    Bytes scopeJSON;
    std::optional<Bytes> groupingJSON;
    Bytes actionsJSON;
    std::optional<std::string> groupingScopeHash;
    std::string title;
    TimePoint createdAt = currentTime();
    TimePoint updatedAt = currentTime();

    SessionStepDTO toDTO() const;
};

struct Session {
    Uuid uuid = randomUuid();
    std::string name = "Untitled session";
    std::string statusRaw = "active";
    std::optional<Uuid> rootStepId;
    std::optional<Uuid> currentStepId;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    std::string notes;
    TimePoint createdAt = currentTime();
    TimePoint updatedAt = currentTime();
    // The session's steps in the order the relationship yields them; empty when never set.
    std::optional<std::vector<SessionStep>> steps;

    // The record with its steps sorted stably by orderIndex.
    SessionDTO toDTO() const;
};

// Parses an optional identifier: absent, or text that is not a UUID, gives absent.
std::optional<Uuid> parseOptionalUuid(const std::optional<std::string>& text);

}  // namespace norv
