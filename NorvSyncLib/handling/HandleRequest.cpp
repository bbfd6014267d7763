/*
 * Answers one request by testing its method's row in order: known method, required parameter,
 * local call, store call. handleRequest awaits the store call and hands its outcome to answerOf,
 * or its exception to failureAnswer. A get of one key can take a callback route instead:
 * isGetOfOneKey recognises it and answerGetThen runs it, shaping the answer with the same two
 * helpers.
 */
#include "NorvSyncLib/handling/HandleRequest.hpp"

#include "NorvSyncLib/handling/PointGets.hpp"

#include <exception>

namespace norv {
namespace {

// What a store call's outcome answers: its result, or "Not found" when it found nothing.
Response answerOf(std::int64_t id, std::optional<MethodRow::Result> result) {
    if (result) return Response::success(id, std::move(*result));
    return Response::failure(id, "Not found");
}

// A store call's failure: the text its exception carries.
Response failureAnswer(std::int64_t id, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return Response::failure(id, error.what());
    } catch (...) {
        return Response::failure(id, "The operation couldn\u2019t be completed.");
    }
}

}  // namespace

asio::awaitable<Response> handleRequest(Request request, SyncStore& store) {
    const MethodRow* row = methodRow(request.method);
    return handleRequest(row, std::move(request), store);
}

asio::awaitable<Response> handleRequest(const MethodRow* row, Request request, SyncStore& store,
                                        const LocalAnswers& local) {
    const std::int64_t id = request.id;
    if (!row) co_return Response::failure(id, "Unknown method: " + request.method);
    // The row's calls dereference the parameter without testing it again, so this check has to
    // come before them.
    if (!row->hasRequired(request.params)) co_return Response::failure(id, row->missingText);
    if (row->localCall) co_return Response::success(id, row->localCall(local));
    // Only rows with neither call get this far: changes.subscribe and changes.unsubscribe.
    if (!row->storeCall) co_return Response::failure(id, "Subscriptions are served by the daemon");

    std::exception_ptr failure;
    try {
        auto result = co_await row->storeCall(request, store);
        co_return answerOf(id, std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failureAnswer(id, failure);
}

// False when both uuid and uuids are present, because callGet lets uuids win. True also guarantees
// the params and uuid that answerGetThen dereferences unchecked.
bool isGetOfOneKey(const MethodRow* row, const Request& request) {
    return row && row->method == Method::get && request.params && request.params->uuid && !request.params->uuids;
}

void answerGetThen(Request request, PointGets& gets, asio::any_io_executor executor,
                   std::function<void(const Response&)> reply) {
    const std::int64_t id = request.id;
    gets.getThen(
        std::move(*request.params->uuid), std::move(executor),
        [id, reply = std::move(reply)](std::exception_ptr failure, std::optional<TransactionDTO> record) {
            if (failure) return reply(failureAnswer(id, failure));
            // A missing record becomes an empty result, which answerOf turns into "Not found".
            reply(answerOf(id, record ? std::optional(foundOne(std::move(*record))) : std::nullopt));
        });
}

}  // namespace norv
