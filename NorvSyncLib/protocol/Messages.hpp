#pragma once
// The protocol (protocol/): the socket's messages and records, their JSON reading and writing,
// and their text forms; it knows nothing of sockets or stores.
//
// This header: the socket messages. A client sends Request lines, the daemon answers with Response lines
// (or pushes an event Response). Plain values; JSON forms live in Codec.hpp.

#include "NorvSyncLib/protocol/Records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

enum class Method {
    list,
    get,
    upsert,
    delete_,
    stats,
    ping,
    sessions_list,
    sessions_get,
    sessions_upsert,
    sessions_delete,
    mirror_status,
    changes,
    changes_subscribe,
    changes_unsubscribe,
    report,
    backup,
    mirror_conflicts,
};

// Exact, case-sensitive lookup of a wire text; empty for any other text.
std::optional<Method> methodFromText(std::string_view text);
// The wire text of a method ("sessions.list" for Method::sessions_list).
std::string_view methodText(Method method);

// How many keys one `get` may name in `uuids`.
constexpr size_t kMostKeysPerGet = 1000;

struct Request {
    struct Params {
        std::optional<std::string> from;
        std::optional<std::string> to;
        std::optional<std::string> search;
        std::optional<std::string> category;
        std::optional<std::string> account;
        std::optional<std::int64_t> limit;
        std::optional<std::int64_t> offset;
        std::optional<std::string> uuid;
        std::optional<TransactionDTO> transaction;
        std::optional<SessionDTO> session;
        std::optional<std::int64_t> since;  // changes: the cursor to read on from (0: from the start)
        std::optional<std::vector<std::string>> groupBy;  // report: one or two of month, category, account
        std::optional<std::string> path;  // backup: the absolute path of the copy to write
        // get: several keys at once (at most kMostKeysPerGet); the answer lists those found.
        std::optional<std::vector<std::string>> uuids;
    };

    std::int64_t id = 0;
    std::string method;
    std::optional<Params> params;
};

// One entry of the store's change log: the newest change of one record.
struct ChangeDTO {
    std::int64_t n = 0;       // its place in the store's one increasing sequence
    std::string kind;         // "transaction" or "session" (a step's change is its session's)
    std::string key;          // the record's uuid
    bool deleted = false;
    std::string source;       // "client" (through the daemon), "program" (another program), "device"
    // A change from another device that overwrote a value changed here concurrently (see
    // mirror.conflicts); absent otherwise.
    std::optional<bool> conflict;
};

// One group of a report: the keys it is grouped by (the others absent), the sums of its debits
// (negative) and credits, and how many of each.
struct ReportRowDTO {
    std::optional<std::string> month;  // "yyyy-MM"
    std::optional<std::string> category;
    std::optional<std::string> account;
    double debits = 0;
    double credits = 0;
    std::int64_t debitCount = 0;
    std::int64_t creditCount = 0;
};

// A copy of the store written by a backup, and what it holds.
struct BackupDTO {
    std::string path;
    std::int64_t transactions = 0;
    std::int64_t sessions = 0;
    std::int64_t bytes = 0;
};

// A value of a record that a concurrent change from another device overwrote here: the value
// kept and the one overwritten (a text as it is, any other value as JSON; absent for a member the
// record did not have), each with the device and the time of its change.
struct ConflictDTO {
    std::string kind;  // "transaction", "session" or "step"
    std::string key;
    std::string field;
    std::optional<std::string> kept;
    std::optional<std::string> overwritten;
    std::string keptDevice;
    std::string keptAt;
    std::string overwrittenDevice;
    std::string overwrittenAt;
    std::string noticedAt;  // when this device applied the change that overwrote it
};

struct Response {
    struct DateRangeDTO {
        std::string earliest;
        std::string latest;
    };

    struct StatsPayload {
        std::int64_t totalCount = 0;
        double totalDebits = 0;
        double totalCredits = 0;
        std::vector<std::string> categories;
        std::vector<std::string> accounts;
        std::optional<DateRangeDTO> dateRange;
    };

    // The mirror's state. Without a mirror only `configured` (false) is present.
    struct MirrorPayload {
        bool configured = false;
        std::optional<std::string> server;  // "host H, database D": never a password
        std::optional<std::string> schema;
        std::optional<bool> connected;      // both directions have a working connection
        std::optional<std::int64_t> pending;  // local changes not yet on the server
        std::optional<std::string> lastPush;  // timestamps of the last success each way
        std::optional<std::string> lastPull;
        std::optional<std::string> lastError;  // of the last failure, until a success
        // What the mirror waits for: "waiting for another device's push", "cut off since T".
        std::optional<std::string> waiting;
        std::optional<std::string> verified;  // when it last compared this store with the server
        std::optional<bool> inStep;           // that comparison found nothing to repair
        std::optional<std::int64_t> repaired;  // records moved by the last repair
        std::optional<std::vector<std::string>> parked;  // changes that cannot go on yet, and why
        std::optional<std::string> device;  // this store's device id
        // How far this machine's clock is off the server's, when a minute or more.
        std::optional<std::string> clock;
    };

    struct ResultPayload {
        std::optional<std::vector<TransactionDTO>> transactions;
        std::optional<std::int64_t> count;
        std::optional<bool> ok;
        std::optional<StatsPayload> stats;
        std::optional<std::vector<SessionDTO>> sessions;
        std::optional<SessionDTO> session;
        std::optional<MirrorPayload> mirror;
        std::optional<std::vector<ChangeDTO>> changes;
        std::optional<std::int64_t> cursor;  // the number to read on from
        std::optional<bool> more;            // entries after the cursor wait for the next read
        std::optional<std::vector<ReportRowDTO>> report;
        std::optional<BackupDTO> backup;
        std::optional<std::vector<ConflictDTO>> conflicts;
    };

    std::optional<std::int64_t> id;
    std::optional<ResultPayload> result;
    std::optional<std::string> error;
    std::optional<std::string> event;
    // Of a "changes" event: the entries since the subscriber's last cursor, or, for a subscriber
    // that fell too far behind, resync instead; and the cursor to go on from.
    std::optional<std::vector<ChangeDTO>> changes;
    std::optional<bool> resync;
    std::optional<std::int64_t> cursor;

    static Response success(std::int64_t id, ResultPayload result) { return {id, std::move(result), {}, {}, {}, {}, {}}; }
    static Response failure(std::optional<std::int64_t> id, std::string error) {
        return {id, std::nullopt, std::move(error), std::nullopt, {}, {}, {}};
    }
    static Response eventNamed(std::string name) {
        return {std::nullopt, std::nullopt, std::nullopt, std::move(name), {}, {}, {}};
    }
};

}  // namespace norv
