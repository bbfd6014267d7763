/*
 * Turns the asynchronous client's coroutines into blocking calls: wait() starts each one on a
 * one-thread pool and blocks on its future, so that results come back to the caller. Event
 * handlers are wrapped on their way in and run on a second one-thread pool.
 */
#include "NorvSyncLib/transport/BlockingClient.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace norv {

struct BlockingClient::Impl {
    explicit Impl(std::string path) : client(pool.get_executor(), std::move(path)) {}

    template <class T>
    T wait(asio::awaitable<T> operation) {
        // The future also rethrows what the operation threw. Called on the pool's own thread, this
        // would block the one thread that has to run the operation.
        return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
    }

    asio::thread_pool pool{1};
    // Event handlers run here: one that calls the client waits for the client's thread, never
    // for its own.
    asio::thread_pool events{1};
    // Declared after the pool because it is built from the pool's executor; it is also destroyed
    // before it.
    SocketClient client;
};

BlockingClient::BlockingClient(std::string socketPath) : impl_(std::make_unique<Impl>(std::move(socketPath))) {}

BlockingClient::~BlockingClient() {
    // Disconnecting needs the pool's thread, so it comes before the joins. Handlers still queued
    // may call the client, so events is joined while pool can still serve them.
    impl_->wait(impl_->client.disconnect());
    impl_->events.join();
    impl_->pool.join();
}

void BlockingClient::connect() { impl_->wait(impl_->client.connect()); }

Response BlockingClient::send(std::string method, std::optional<Request::Params> params) {
    return impl_->wait(impl_->client.send(std::move(method), std::move(params)));
}

Response BlockingClient::send(std::string method, std::optional<Request::Params> params,
                              std::chrono::milliseconds timeout) {
    return impl_->wait(impl_->client.send(std::move(method), std::move(params), timeout));
}

namespace {

// The handler, run on the events thread instead of the client's.
SocketClient::EventHandler relayed(asio::thread_pool& events, SocketClient::EventHandler handler) {
    // An empty handler stays empty instead of becoming a wrapper around nothing.
    if (!handler) return nullptr;
    return [events = events.get_executor(), handler = std::move(handler)](const Response& event) {
        // The event is captured by copy, since the handler runs after this call has returned.
        asio::post(events, [handler, event] { handler(event); });
    };
}

}  // namespace

void BlockingClient::onEvent(SocketClient::EventHandler handler) {
    impl_->wait(impl_->client.onEvent(relayed(impl_->events, std::move(handler))));
}

Response BlockingClient::subscribeChanges(std::optional<std::int64_t> since, SocketClient::EventHandler handler) {
    return impl_->wait(impl_->client.subscribeChanges(since, relayed(impl_->events, std::move(handler))));
}

Response BlockingClient::unsubscribeChanges() { return impl_->wait(impl_->client.unsubscribeChanges()); }

void BlockingClient::disconnect() { impl_->wait(impl_->client.disconnect()); }

}  // namespace norv
