#include "NorvSyncLib/daemon/RequestRunner.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/handling/HandleRequest.hpp"

#include <asio/co_spawn.hpp>

namespace norv {

struct RequestRunner::Impl {
    SyncStore& store;
    asio::any_io_executor executor;
};

RequestRunner::RequestRunner(SyncStore& store, asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(Impl{store, std::move(executor)})) {}

RequestRunner::~RequestRunner() = default;

SocketServer::RequestHandler RequestRunner::handler() {
    return [impl = impl_.get()](Request request, SocketServer::ReplyFunction reply) {
        auto task = [](Request request, SyncStore& store, SocketServer::ReplyFunction reply) -> asio::awaitable<void> {
            reply(co_await handleRequest(std::move(request), store));
        };
        // handleRequest never throws; anything that still escapes (out of memory) is logged, and
        // the request is answered so that its client does not wait forever.
        const std::int64_t id = request.id;
        asio::co_spawn(impl->executor, task(std::move(request), impl->store, reply),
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
