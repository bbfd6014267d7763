#pragma once
// Runs the decoded requests of the socket server against one store, reading each method's row
// once. ping and mirror.status are answered at once; every other request runs as a task on the server's own thread (the executor given here), which
// continues there until the store makes it wait. Requests are independent and may be answered in
// any order, with one rule per connection: a read sent after a write waits until that write is
// answered, so that it sees it (read-your-writes), even when the client did not wait.
// All members and tasks are touched only on the given executor's single thread.

#include "NorvSyncLib/handling/SyncStore.hpp"
#include "NorvSyncLib/transport/ReplyHandle.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace norv {

class ChangeFeed;

class RequestRunner {
public:
    // The mirror's state, asked on the executor's thread; cheap (no wait on the network).
    using MirrorStatus = std::function<Response::MirrorPayload()>;

    // `executor` must run on the thread that calls the handler: the server's request executor.
    // With `mirrorStatus`, mirror.status is answered from it at once.
    // With `feed`, changes.subscribe and changes.unsubscribe are served by it.
    RequestRunner(SyncStore& store, asio::any_io_executor executor, MirrorStatus mirrorStatus = {},
                  ChangeFeed* feed = nullptr);
    ~RequestRunner();
    RequestRunner(const RequestRunner&) = delete;
    RequestRunner& operator=(const RequestRunner&) = delete;

    // The handler to install as SocketServer::onRequest; it starts a task and returns at once.
    RequestHandler handler();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
