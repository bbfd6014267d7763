#pragma once
// Runs each decoded request in its own task on a thread pool: the task awaits handleRequest
// against one store and then replies on the request's connection. Requests are independent:
// no queue, no limit, no order among them; clients match answers by id.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"

#include <memory>

namespace norv {

class RequestRunner {
public:
    explicit RequestRunner(SyncStore& store, size_t threads = 2);
    // Waits for the pool's threads; tasks still running finish first.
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
