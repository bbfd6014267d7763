#pragma once
// The dispatcher: turns one decoded Request into exactly one Response carrying the request's id.
// It recognises the method, checks that its required parameter is present, calls at most one
// store operation and wraps the outcome; every failure (unknown method, missing parameter,
// missing record, thrown error) becomes an error Response. It never throws and logs nothing.
// Stateless: any number of calls may run at once, from any executor.

#include "NorvSyncLib/handling/SyncStore.hpp"

namespace norv {

asio::awaitable<Response> handleRequest(Request request, SyncStore& store);

// What a method does to the store: nothing (ping), reads, or writes. Empty for a text that names
// no method. Lets a runner order one client's reads after its writes and answer ping at once.
enum class StoreAccess { none, read, write };
std::optional<StoreAccess> storeAccessOf(std::string_view methodText);

}  // namespace norv
