#pragma once
// Runs each decoded request in its own task on an executor (the daemon uses the server's request
// executor): the task awaits handleRequest against one store and then replies on the request's
// connection. Requests are independent: no queue, no limit, no order among them; clients match
// answers by id.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"

#include <memory>

namespace norv {

class RequestRunner {
public:
    RequestRunner(SyncStore& store, asio::any_io_executor executor);
    ~RequestRunner();
    RequestRunner(const RequestRunner&) = delete;
    RequestRunner& operator=(const RequestRunner&) = delete;

    // The handler to install as SocketServer::onRequest; it starts a task and returns at once.
    SocketServer::RequestHandler handler();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
