#include "NorvSyncLib/daemon/RequestRunner.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/handling/HandleRequest.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

namespace norv {

struct RequestRunner::Impl {
    Impl(SyncStore& store, size_t threads) : store(store), pool(threads) {}
    SyncStore& store;
    asio::thread_pool pool;
};

RequestRunner::RequestRunner(SyncStore& store, size_t threads) : impl_(std::make_unique<Impl>(store, threads)) {}

RequestRunner::~RequestRunner() { impl_->pool.join(); }

SocketServer::RequestHandler RequestRunner::handler() {
    return [impl = impl_.get()](Request request, SocketServer::ReplyFunction reply) {
        auto task = [](Request request, SyncStore& store, SocketServer::ReplyFunction reply) -> asio::awaitable<void> {
            reply(co_await handleRequest(std::move(request), store));
        };
        // handleRequest never throws; anything that still escapes (out of memory) is logged, and
        // the request is answered so that its client does not wait forever.
        const std::int64_t id = request.id;
        asio::co_spawn(impl->pool, task(std::move(request), impl->store, reply),
                       [reply, id](std::exception_ptr failure) {
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& error) {
                               logLine(std::string("Request task failed: ") + error.what());
                               reply(Response::failure(id, error.what()));
                           }
                       });
    };
}

}  // namespace norv
