#include "NorvSyncLib/handling/HandleRequest.hpp"

#include <array>
#include <exception>

namespace norv {
namespace {

using Result = Response::ResultPayload;

// What a method needs in its params, and the error text when it is missing.
enum class Needs { nothing, uuid, transaction, session };

const char* missingText(Needs needs) {
    switch (needs) {
        case Needs::uuid: return "Missing uuid param";
        case Needs::transaction: return "Missing transaction param";
        case Needs::session: return "Missing session param";
        case Needs::nothing: break;
    }
    return "";
}

bool hasRequired(const std::optional<Request::Params>& params, Needs needs) {
    switch (needs) {
        case Needs::nothing: return true;
        case Needs::uuid: return params && params->uuid;
        case Needs::transaction: return params && params->transaction;
        case Needs::session: return params && params->session;
    }
    return false;
}

// GCC 12 mishandles co_await inside braced initialisers, so each awaited value is named first.

// A method's store call: the result on success, or empty for "Not found".
using StoreCall = asio::awaitable<std::optional<Result>> (*)(Request&, SyncStore&);

struct MethodEntry {
    Method method;
    Needs needs;
    StoreAccess access;
    StoreCall call;
};

std::int64_t sizeOf(const auto& list) { return static_cast<std::int64_t>(list.size()); }

const std::array<MethodEntry, 11> kMethodTable{{
    {Method::list, Needs::nothing, StoreAccess::read,
     [](Request& r, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         auto records = co_await store.list(std::move(r.params));
         auto count = sizeOf(records);
         co_return Result{.transactions = std::move(records), .count = count};
     }},
    {Method::get, Needs::uuid, StoreAccess::read,
     [](Request& r, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         auto record = co_await store.get(std::move(*r.params->uuid));
         if (!record) co_return std::nullopt;
         co_return Result{.transactions = std::vector{std::move(*record)}, .count = 1};
     }},
    {Method::upsert, Needs::transaction, StoreAccess::write,
     [](Request& r, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         co_await store.upsert(std::move(*r.params->transaction));
         co_return Result{.ok = true};
     }},
    {Method::delete_, Needs::uuid, StoreAccess::write,
     [](Request& r, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         const bool removed = co_await store.delete_(std::move(*r.params->uuid));
         co_return Result{.ok = removed};
     }},
    {Method::stats, Needs::nothing, StoreAccess::read,
     [](Request&, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         auto stats = co_await store.stats();
         co_return Result{.stats = std::move(stats)};
     }},
    {Method::ping, Needs::nothing, StoreAccess::none,
     [](Request&, SyncStore&) -> asio::awaitable<std::optional<Result>> { co_return Result{.ok = true}; }},
    {Method::sessions_list, Needs::nothing, StoreAccess::read,
     [](Request&, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         auto sessions = co_await store.listSessions();
         auto count = sizeOf(sessions);
         co_return Result{.count = count, .sessions = std::move(sessions)};
     }},
    {Method::sessions_get, Needs::uuid, StoreAccess::read,
     [](Request& r, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         auto session = co_await store.getSession(std::move(*r.params->uuid));
         if (!session) co_return std::nullopt;
         co_return Result{.session = std::move(*session)};
     }},
    {Method::sessions_upsert, Needs::session, StoreAccess::write,
     [](Request& r, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         co_await store.upsertSession(std::move(*r.params->session));
         co_return Result{.ok = true};
     }},
    {Method::sessions_delete, Needs::uuid, StoreAccess::write,
     [](Request& r, SyncStore& store) -> asio::awaitable<std::optional<Result>> {
         const bool removed = co_await store.deleteSession(std::move(*r.params->uuid));
         co_return Result{.ok = removed};
     }},
    // A mirror is not the store's: the daemon that runs one answers this itself. Here there is none.
    {Method::mirror_status, Needs::nothing, StoreAccess::read,
     [](Request&, SyncStore&) -> asio::awaitable<std::optional<Result>> {
         co_return Result{.mirror = Response::MirrorPayload{}};
     }},
}};

const MethodEntry* findEntry(std::string_view methodText) {
    auto method = methodFromText(methodText);
    if (!method) return nullptr;
    for (const auto& entry : kMethodTable) {
        if (entry.method == *method) return &entry;
    }
    return nullptr;
}

}  // namespace

std::optional<StoreAccess> storeAccessOf(std::string_view methodText) {
    const MethodEntry* entry = findEntry(methodText);
    if (!entry) return std::nullopt;
    return entry->access;
}

asio::awaitable<Response> handleRequest(Request request, SyncStore& store) {
    const std::int64_t id = request.id;
    const MethodEntry* entry = findEntry(request.method);
    if (!entry) co_return Response::failure(id, "Unknown method: " + request.method);
    if (!hasRequired(request.params, entry->needs)) co_return Response::failure(id, missingText(entry->needs));

    std::optional<Result> result;
    std::string errorText;
    try {
        result = co_await entry->call(request, store);
        if (result) co_return Response::success(id, std::move(*result));
        errorText = "Not found";
    } catch (const std::exception& error) {
        errorText = error.what();
    } catch (...) {
        errorText = "The operation couldn\u2019t be completed.";
    }
    co_return Response::failure(id, std::move(errorText));
}

}  // namespace norv
