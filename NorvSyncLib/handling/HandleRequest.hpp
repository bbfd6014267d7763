#pragma once
// The dispatcher: turns one decoded Request into exactly one Response carrying the request's id.
// It recognises the method, checks that its required parameter is present, calls at most one
// store operation and wraps the outcome; every failure (unknown method, missing parameter,
// missing record, thrown error) becomes an error Response. It never throws and logs nothing.
// Stateless: any number of calls may run at once, from any executor.

#include "NorvSyncLib/handling/SyncStore.hpp"

namespace norv {

asio::awaitable<Response> handleRequest(Request request, SyncStore& store);

}  // namespace norv
