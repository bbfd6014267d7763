#pragma once
// SocketClient for programs that are not written with coroutines: each call blocks the calling
// thread until the operation is done. The client runs on a thread of its own; the event handler
// runs there. Calls may come from several threads at once.

#include "NorvSyncLib/transport/SocketClient.hpp"

#include <memory>
#include <string>

namespace norv {

class BlockingClient {
public:
    explicit BlockingClient(std::string socketPath);
    ~BlockingClient();
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    // As SocketClient::connect(); throws the same errors.
    void connect();
    // As SocketClient::send(); never throws.
    Response send(std::string method, std::optional<Request::Params> params = std::nullopt);
    void onEvent(SocketClient::EventHandler handler);
    void disconnect();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
