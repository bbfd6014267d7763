#pragma once
// How the in-memory stores run an operation inside their own exclusive context: the body is a
// coroutine spawned onto the object's strand and awaited by the caller, so bodies of one object
// run one at a time, and a body that waits (a timer) lets the object's other operations run.

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace norv {

using Strand = asio::strand<asio::any_io_executor>;

// Runs body() on `strand` and returns its result (or rethrows its exception) to the caller.
template <class Body>
auto onStrand(const Strand& strand, Body body) -> decltype(body()) {
    return asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace norv
