/*
 * Answers a request by passing it through the guards in order, then awaiting the row's store call,
 * whose result, empty result or exception is folded into one response.
 */
#include "NorvSyncLib/handling/HandleRequest.hpp"

#include <exception>

namespace norv {

asio::awaitable<Response> handleRequest(Request request, SyncStore& store) {
    const MethodRow* row = methodRow(request.method);
    return handleRequest(row, std::move(request), store);
}

asio::awaitable<Response> handleRequest(const MethodRow* row, Request request, SyncStore& store,
                                        const LocalAnswers& local) {
    const std::int64_t id = request.id;
    if (!row) co_return Response::failure(id, "Unknown method: " + request.method);
    // Must come before the store call, which dereferences the required parameter without a check
    // of its own.
    if (!row->hasRequired(request.params)) co_return Response::failure(id, row->missingText);
    if (row->localCall) co_return Response::success(id, row->localCall(local));
    if (!row->storeCall) co_return Response::failure(id, "Subscriptions are served by the daemon");

    std::optional<MethodRow::Result> result;
    std::string errorText;
    try {
        // The call may move the params out of this frame's request; only the id, copied above, is
        // used afterwards.
        result = co_await row->storeCall(request, store);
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
