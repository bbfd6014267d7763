#pragma once
// What each method of the protocol is, in one row: what it needs in its params, whether it reads
// or writes the store, whether a long answer may be streamed, and the call that answers it. The
// dispatcher and the daemon's request runner both read the row; adding a method is one row here
// (plus its wire text beside the Method enum and its codec members).

#include "NorvSyncLib/handling/SyncStore.hpp"

#include <functional>
#include <string_view>

namespace norv {

// What a method does to the store: nothing (answered at once), reads, or writes; or it concerns
// the client's connection (subscriptions), which only a runner that serves connections answers.
// Lets a runner order one client's reads after its writes and answer ping without a task.
enum class StoreAccess { none, read, write, connection };

// The answers that do not come from the store: the daemon gives the mirror's state; without
// one, mirror.status answers that no mirror is configured.
struct LocalAnswers {
    std::function<Response::MirrorPayload()> mirrorStatus;
};

struct MethodRow {
    using Result = Response::ResultPayload;
    // A store call's result on success, or empty for "Not found".
    using StoreCall = asio::awaitable<std::optional<Result>> (*)(Request&, SyncStore&);
    using LocalCall = Result (*)(const LocalAnswers&);

    Method method;
    // Checked before any call; the text is the error answered when it is missing.
    bool (*hasRequired)(const std::optional<Request::Params>&);
    const char* missingText;
    StoreAccess access;
    bool streamsWhenLong;
    StoreCall storeCall;  // for read and write access (neither call for connection access)
    LocalCall localCall;  // for access none
};

// The row of a wire text (exact, case-sensitive); null for a text that names no method.
const MethodRow* methodRow(std::string_view text);

// The result of a `get` of one key that found its record.
MethodRow::Result foundOne(TransactionDTO record);

}  // namespace norv
