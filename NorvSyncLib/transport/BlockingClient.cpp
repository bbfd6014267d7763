#include "NorvSyncLib/transport/BlockingClient.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace norv {

struct BlockingClient::Impl {
    explicit Impl(std::string path) : client(pool.get_executor(), std::move(path)) {}

    template <class T>
    T wait(asio::awaitable<T> operation) {
        return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
    }

    asio::thread_pool pool{1};
    SocketClient client;
};

BlockingClient::BlockingClient(std::string socketPath) : impl_(std::make_unique<Impl>(std::move(socketPath))) {}

BlockingClient::~BlockingClient() {
    impl_->wait(impl_->client.disconnect());
    impl_->pool.join();
}

void BlockingClient::connect() { impl_->wait(impl_->client.connect()); }

Response BlockingClient::send(std::string method, std::optional<Request::Params> params) {
    return impl_->wait(impl_->client.send(std::move(method), std::move(params)));
}

void BlockingClient::onEvent(SocketClient::EventHandler handler) { impl_->wait(impl_->client.onEvent(std::move(handler))); }

void BlockingClient::disconnect() { impl_->wait(impl_->client.disconnect()); }

}  // namespace norv
