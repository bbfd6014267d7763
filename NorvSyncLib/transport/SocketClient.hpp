#pragma once
// The library's client for the daemon's socket: connect, then send requests and await their
// answers, matched by id whatever order they arrive in; the daemon's event lines go to one
// installed handler. send() never throws: its own failures come back as responses ("Not
// connected", "Disconnected", or the networking error's text).
//
// A single-owner object: every operation and every callback runs on the client's own strand, one
// at a time, so any number of coroutines on any threads may call it at once. The object must
// outlive the operations it has started. Programs without coroutines use BlockingClient.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace norv {

class SocketClient {
public:
    using EventHandler = std::function<void(const Response&)>;

    // Remembers the path; touches neither the file system nor the network.
    SocketClient(asio::any_io_executor executor, std::string socketPath);
    // Closes the connection without answering waiting requests (none can be waiting: each keeps
    // the client alive).
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Opens the connection. Throws std::system_error ("cannot connect to PATH: reason") when nothing
    // listens there or the path is not a socket, std::runtime_error when the path is too long. A
    // connection that already exists is ended first, as by disconnect().
    asio::awaitable<void> connect();

    // Sends one request and returns its answer. Each call takes the next id (from 1), even when
    // nothing is sent. Without a connection, or when the request cannot be encoded (a non-finite
    // number), the answer is at once {"id": id, "error": "Not connected"}; when the connection ends
    // before the answer, it is {"error": "Disconnected"} without id.
    asio::awaitable<Response> send(std::string method, std::optional<Request::Params> params = std::nullopt);
    // The same with a deadline: an answer that has not come within `timeout` is
    // {"id": id, "error": "Timed out"} (a later answer to it is dropped). Zero: no deadline.
    asio::awaitable<Response> send(std::string method, std::optional<Request::Params> params,
                                   std::chrono::steady_clock::duration timeout);

    // Subscribes to the store's change log from `since` (empty: from now) and returns the answer.
    // Each {"event":"changes"} line then goes to `handler` (not to the event handler), and the
    // subscription follows the client: after a new connect() it is made again from the last
    // cursor heard, so that nothing is missed.
    asio::awaitable<Response> subscribeChanges(std::optional<std::int64_t> since, EventHandler handler);
    // Ends the subscription (a request to the daemon when connected).
    asio::awaitable<Response> unsubscribeChanges();

    // Installs the handler for event lines (and for answers that match no waiting request but
    // carry an event), replacing an earlier one. It runs on the client's strand, between lines.
    asio::awaitable<void> onEvent(EventHandler handler);

    // Ends the connection and answers every waiting request "Disconnected". Harmless when not
    // connected. Ids keep counting; connect() may be called again.
    asio::awaitable<void> disconnect();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norv
