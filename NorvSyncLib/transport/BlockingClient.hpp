#pragma once
// SocketClient for programs that are not written with coroutines: each call blocks the calling
// thread until the operation is done. The client runs on a thread of its own; the event handler
// runs on another, one event after another, so that it may call the client itself. Calls may
// come from several threads at once.

#include "NorvSyncLib/transport/SocketClient.hpp"

#include <chrono>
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
    // As SocketClient::send(); never throws. With a timeout, an answer that has not come in time
    // is {"id": id, "error": "Timed out"}.
    Response send(std::string method, std::optional<Request::Params> params = std::nullopt);
    Response send(std::string method, std::optional<Request::Params> params, std::chrono::milliseconds timeout);
    void onEvent(SocketClient::EventHandler handler);
    // As SocketClient::subscribeChanges(); the handler runs where the event handler does.
    Response subscribeChanges(std::optional<std::int64_t> since, SocketClient::EventHandler handler);
    Response unsubscribeChanges();
    void disconnect();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
