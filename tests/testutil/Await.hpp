#pragma once
// Runs an awaitable to completion from a test's plain thread.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace norv::test {

template <class T>
T await(asio::thread_pool& pool, asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
}

}  // namespace norv::test
