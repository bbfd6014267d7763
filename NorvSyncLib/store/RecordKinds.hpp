#pragma once
// The kinds of record the store keeps, by the names their changes carry (in the change log, the
// stamps, the outbox and on the server), each with the table that holds one row per record.

#include <string_view>

namespace norv {

constexpr const char* kTransactionKind = "transaction";
constexpr const char* kSessionKind = "session";
constexpr const char* kStepKind = "step";

// The table of a kind's records; null for a kind this program does not know.
constexpr const char* tableOfKind(std::string_view kind) {
    if (kind == kTransactionKind) return "transactions";
    if (kind == kSessionKind) return "sessions";
    if (kind == kStepKind) return "session_steps";
    return nullptr;
}

// Where the record that a record belongs to (a step's session) stands here.
enum class ParentState { here, coming, gone };

}  // namespace norv
