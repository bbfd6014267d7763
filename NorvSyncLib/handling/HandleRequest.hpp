#pragma once
// The dispatcher: turns one decoded Request into exactly one Response carrying the request's id.
// It finds the method's row, checks that its required parameter is present, calls at most one
// store operation and wraps the outcome; every failure (unknown method, missing parameter,
// missing record, thrown error) becomes an error Response. It never throws and logs nothing.
// Stateless: any number of calls may run at once, from any executor.

#include "NorvSyncLib/handling/MethodTable.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>

namespace norv {

asio::awaitable<Response> handleRequest(Request request, SyncStore& store);

// The same for a request whose row was already found (null: an unknown method). `local` answers
// the methods that need no store.
asio::awaitable<Response> handleRequest(const MethodRow* row, Request request, SyncStore& store,
                                        const LocalAnswers& local = {});

class PointGets;

// True for a `get` of one key: a store that offers PointGets answers it through answerGetThen,
// with no coroutine, as handleRequest would answer it.
bool isGetOfOneKey(const MethodRow* row, const Request& request);
// Answers such a get: calls `reply` with its Response on `executor`.
void answerGetThen(Request request, PointGets& gets, asio::any_io_executor executor,
                   std::function<void(const Response&)> reply);

}  // namespace norv
