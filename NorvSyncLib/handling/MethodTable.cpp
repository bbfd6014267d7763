/*
 * Holds the table that describes each protocol method, together with the small functions its rows
 * point to. methodRow turns a wire text into a row; the caller then runs hasRequired before
 * storeCall or localCall, since the calls dereference their required parameter unchecked. A store
 * call awaits one store operation and packs the outcome into a Result, where an empty optional
 * means that no record was found. A compile-time check keeps the table aligned with the enum.
 */
#include "NorvSyncLib/handling/MethodTable.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace norv {
namespace {

using Result = MethodRow::Result;
using Params = std::optional<Request::Params>;

bool needsNothing(const Params&) { return true; }
// Tests presence only: an empty text counts as given and goes on to the store.
bool needsUuid(const Params& params) { return params && params->uuid; }
bool needsUuidOrUuids(const Params& params) { return params && (params->uuid || params->uuids); }
bool needsTransaction(const Params& params) { return params && params->transaction; }
bool needsSession(const Params& params) { return params && params->session; }
bool needsPath(const Params& params) { return params && params->path; }

std::int64_t sizeOf(const auto& list) { return static_cast<std::int64_t>(list.size()); }

// GCC 12 mishandles co_await inside braced initialisers, so each awaited value is named first.

asio::awaitable<std::optional<Result>> callList(Request& r, SyncStore& store) {
    auto records = co_await store.list(std::move(r.params));
    // Counted before the list is moved into the result, since a moved-from list no longer tells
    // its length.
    auto count = sizeOf(records);
    co_return Result{.transactions = std::move(records), .count = count};
}

asio::awaitable<std::optional<Result>> callGet(Request& r, SyncStore& store) {
    // uuids wins when both are given, and uuid is then ignored; isGetOfOneKey follows the same
    // rule.
    if (r.params->uuids) {
        // Duplicates count towards the limit, and a list of exactly kMostKeysPerGet passes. The
        // throw comes before the store is asked, and handleRequest answers its text as the error.
        if (r.params->uuids->size() > kMostKeysPerGet) {
            throw std::runtime_error("At most " + std::to_string(kMostKeysPerGet) + " uuids in one get");
        }
        auto records = co_await store.getMany(std::move(*r.params->uuids));
        auto count = sizeOf(records);
        co_return Result{.transactions = std::move(records), .count = count};
    }
    auto record = co_await store.get(std::move(*r.params->uuid));
    // Becomes "Not found". The uuids branch has no such case: it answers whatever list the store
    // gives, even an empty one with count 0.
    if (!record) co_return std::nullopt;
    co_return foundOne(std::move(*record));
}

asio::awaitable<std::optional<Result>> callUpsert(Request& r, SyncStore& store) {
    co_await store.upsert(std::move(*r.params->transaction));
    // Reached only when the store did not throw; a failed write leaves through the exception and
    // is answered as an error, not as ok false.
    co_return Result{.ok = true};
}

asio::awaitable<std::optional<Result>> callDelete(Request& r, SyncStore& store) {
    // When the store reports that nothing was removed, the answer is a success with ok false,
    // unlike a get, which answers "Not found".
    const bool removed = co_await store.delete_(std::move(*r.params->uuid));
    co_return Result{.ok = removed};
}

asio::awaitable<std::optional<Result>> callStats(Request&, SyncStore& store) {
    auto stats = co_await store.stats();
    co_return Result{.stats = std::move(stats)};
}

asio::awaitable<std::optional<Result>> callSessionsList(Request&, SyncStore& store) {
    auto sessions = co_await store.listSessions();
    auto count = sizeOf(sessions);
    co_return Result{.count = count, .sessions = std::move(sessions)};
}

asio::awaitable<std::optional<Result>> callSessionsGet(Request& r, SyncStore& store) {
    auto session = co_await store.getSession(std::move(*r.params->uuid));
    if (!session) co_return std::nullopt;
    co_return Result{.session = std::move(*session)};
}

asio::awaitable<std::optional<Result>> callSessionsUpsert(Request& r, SyncStore& store) {
    co_await store.upsertSession(std::move(*r.params->session));
    co_return Result{.ok = true};
}

asio::awaitable<std::optional<Result>> callSessionsDelete(Request& r, SyncStore& store) {
    const bool removed = co_await store.deleteSession(std::move(*r.params->uuid));
    co_return Result{.ok = removed};
}

// The page size when none is asked for, and the largest one given.
constexpr std::int64_t kDefaultChanges = 1000;
constexpr std::int64_t kMostChanges = 10000;

asio::awaitable<std::optional<Result>> callChanges(Request& r, SyncStore& store) {
    // A missing or negative value becomes 0, so -5 and no value at all ask the store for the same
    // page.
    const std::int64_t since = r.params && r.params->since ? std::max<std::int64_t>(*r.params->since, 0) : 0;
    std::int64_t limit = r.params && r.params->limit ? *r.params->limit : kDefaultChanges;
    // Zero and negative limits get the largest page, not the default: no limit asks for 1000, 50
    // stays 50, and both 0 and 25000 ask for 10000.
    if (limit <= 0 || limit > kMostChanges) limit = kMostChanges;
    auto page = co_await store.changes(since, limit);
    co_return Result{.changes = std::move(page.changes), .cursor = page.cursor, .more = page.more};
}

asio::awaitable<std::optional<Result>> callReport(Request& r, SyncStore& store) {
    auto rows = co_await store.report(std::move(r.params));
    co_return Result{.report = std::move(rows)};
}

// Its row marks it as a read although it makes a copy, so a backup sent after a write on the same
// connection waits until that write is answered.
asio::awaitable<std::optional<Result>> callBackup(Request& r, SyncStore& store) {
    auto copy = co_await store.backup(std::move(*r.params->path));
    co_return Result{.backup = std::move(copy)};
}

asio::awaitable<std::optional<Result>> callConflicts(Request&, SyncStore& store) {
    auto found = co_await store.conflicts();
    co_return Result{.conflicts = std::move(found)};
}

Result answerPing(const LocalAnswers&) { return Result{.ok = true}; }

// A mirror is not the store's: the daemon that runs one gives its state.
Result answerMirrorStatus(const LocalAnswers& local) {
    // Calling an empty std::function throws, so without a mirror a default payload is answered
    // instead.
    return Result{.mirror = local.mirrorStatus ? local.mirrorStatus() : Response::MirrorPayload{}};
}

constexpr auto none = StoreAccess::none;
constexpr auto read = StoreAccess::read;
constexpr auto write = StoreAccess::write;
constexpr auto connection = StoreAccess::connection;

// In the order of the Method enum, so that a method's row is found by its value.
constexpr std::array<MethodRow, 17> kRows{{
    {Method::list, needsNothing, "", read, true, callList, nullptr},
    {Method::get, needsUuidOrUuids, "Missing uuid param", read, false, callGet, nullptr},
    {Method::upsert, needsTransaction, "Missing transaction param", write, false, callUpsert, nullptr},
    {Method::delete_, needsUuid, "Missing uuid param", write, false, callDelete, nullptr},
    {Method::stats, needsNothing, "", read, false, callStats, nullptr},
    {Method::ping, needsNothing, "", none, false, nullptr, answerPing},
    {Method::sessions_list, needsNothing, "", read, false, callSessionsList, nullptr},
    {Method::sessions_get, needsUuid, "Missing uuid param", read, false, callSessionsGet, nullptr},
    {Method::sessions_upsert, needsSession, "Missing session param", write, false, callSessionsUpsert, nullptr},
    {Method::sessions_delete, needsUuid, "Missing uuid param", write, false, callSessionsDelete, nullptr},
    {Method::mirror_status, needsNothing, "", none, false, nullptr, answerMirrorStatus},
    {Method::changes, needsNothing, "", read, false, callChanges, nullptr},
    {Method::changes_subscribe, needsNothing, "", connection, false, nullptr, nullptr},
    {Method::changes_unsubscribe, needsNothing, "", connection, false, nullptr, nullptr},
    {Method::report, needsNothing, "", read, false, callReport, nullptr},
    {Method::backup, needsPath, "Missing path param", read, false, callBackup, nullptr},
    {Method::mirror_conflicts, needsNothing, "", read, false, callConflicts, nullptr},
}};

// Guards what methodRow and handleRequest assume about the table. With the stats and ping rows
// swapped, index 4 would hold the method with value 5 and the build would stop. A row left out at
// the end fails too: the zeroed last entry would carry method 0 at index 16.
constexpr bool rowsFollowTheEnum() {
    for (size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<size_t>(kRows[i].method) != i) return false;
        if ((kRows[i].access == none) != (kRows[i].localCall != nullptr)) return false;
        // Connection rows must have neither call: the line above refuses a local call for them,
        // and this test a store call.
        const bool callsStore = kRows[i].access == read || kRows[i].access == write;
        if (callsStore != (kRows[i].storeCall != nullptr)) return false;
    }
    return true;
}
static_assert(rowsFollowTheEnum(), "one row per method, in enum order, with the call its access needs");

}  // namespace

const MethodRow* methodRow(std::string_view text) {
    const auto method = methodFromText(text);
    // The bound check covers a Method value added to the enum without a row: it gives null, which
    // handleRequest answers as an unknown method, rather than a read past the table.
    if (!method || static_cast<size_t>(*method) >= kRows.size()) return nullptr;
    // Points into a constant table that lives as long as the program, so callers may keep the
    // pointer.
    return &kRows[static_cast<size_t>(*method)];
}

// Shared by callGet and answerGetThen, so that both routes answer a found record in the same form:
// a list of one, with count 1.
MethodRow::Result foundOne(TransactionDTO record) {
    return {.transactions = std::vector{std::move(record)}, .count = 1};
}

}  // namespace norv
