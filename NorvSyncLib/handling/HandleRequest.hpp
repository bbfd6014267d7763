#pragma once
// The dispatcher: turns one decoded Request into exactly one Response carrying the request's id.
// It finds the method's row, checks that its required parameter is present, calls at most one
// store operation and wraps the outcome; every failure (unknown method, missing parameter,
// missing record, thrown error) becomes an error Response. It never throws and logs nothing.
// Stateless: any number of calls may run at once, from any executor.

#include "NorvSyncLib/handling/MethodTable.hpp"

namespace norv {

asio::awaitable<Response> handleRequest(Request request, SyncStore& store);

// The same for a request whose row was already found (null: an unknown method). `local` answers
// the methods that need no store.
asio::awaitable<Response> handleRequest(const MethodRow* row, Request request, SyncStore& store,
                                        const LocalAnswers& local = {});

}  // namespace norv
