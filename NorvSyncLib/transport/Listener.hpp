#pragma once
// The accepting side of the socket server: takes each new client on a listening socket, refuses
// peers of another user, and keeps the connections it made until they close. When the process
// runs out of descriptors it turns the oldest waiting client away with a reason rather than
// leaving everyone hanging in the backlog, and it retries later on a lasting accept error. After
// a burst of connections has gone it hands their memory back. Touched only on the server's thread.

#include "NorvSyncLib/transport/Connection.hpp"

#include <asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <vector>

namespace norv {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // `loop` expires with the server that runs it; `handler` outlives the listener.
    Listener(asio::io_context& io, std::weak_ptr<asio::io_context> loop, const RequestHandler& handler);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Takes over a bound socket (ours or one a service manager handed over). Throws
    // std::runtime_error with the reason when it cannot be used.
    void adopt(int fd);
    // Listens and accepts from here on; false (logged) when the socket cannot listen.
    bool listen(const std::string& socketPath);
    // Closes the listener and every connection; the answers already made go out as far as the
    // sockets take them at once.
    void closeEverything(bool logging);
    // Queues complete lines to every connected client.
    void broadcastLine(const std::string& line);

private:
    void acceptNext();
    bool turnAwayOneClient();
    void retryAcceptSoon();
    void handleConnection(asio::local::stream_protocol::socket socket);
    void removeConnection(const Connection* connection);

    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retryTimer_;
    std::weak_ptr<asio::io_context> loop_;
    const RequestHandler& handler_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t lastConnectionId_ = 0;
    size_t connectionsSinceTrim_ = 0;
    // Held back for the moment the process runs out of descriptors: closed, it lets one waiting
    // client be accepted and told, instead of every client hanging in the backlog.
    int spareDescriptor_;
};

}  // namespace norv
