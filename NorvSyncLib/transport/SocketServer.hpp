#pragma once
// The daemon's listening side: a Unix-domain stream socket at a path, served by threads of its
// own through one strand (the server's executor). Each client's bytes are cut into lines; each
// line is read as a Request and handed, with a reply function, to the installed handler; an
// unreadable line is answered {"error":"Invalid JSON"}. Only peers of the daemon's own user (or
// root) are served.
//
// start() and stop() are called from one controlling thread (never from the server's own);
// broadcast() and every reply function may be called from any thread.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace norv {

class SocketServer {
public:
    // Sends one Response to the client that made the request; callable from any thread, once.
    using ReplyFunction = std::function<void(Response)>;
    // Called on the server's executor for each decoded request; must return quickly.
    using RequestHandler = std::function<void(Request, ReplyFunction)>;

    // Stores the path; touches neither the file system nor the network.
    explicit SocketServer(std::string socketPath);
    // Ends the server's thread without removing the socket file.
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // The request handler; set before start(). Without one, decoded requests get no answer.
    RequestHandler onRequest;

    // Prepares the path (a leftover socket nobody listens on is removed, the directory is created
    // with mode 0700 when missing), binds the owner-only socket and waits at most timeoutSeconds
    // for the listener to be ready. Returns true when it listens, false when the listener failed
    // or was not ready in time. Throws std::runtime_error with a readable reason when the path is
    // too long, a live daemon already listens there, or the path or socket cannot be prepared.
    bool start(double timeoutSeconds);

    // Closes the listener and every connection, removes the socket file and logs "Stopped".
    // Never fails; a second call only removes the file again and logs again.
    void stop();

    // Sends one Response to every connected client. Nothing is sent when it cannot be encoded.
    void broadcast(const Response& response);

    const std::string& socketPath() const { return socketPath_; }

    // Where request work may run: the server's own threads, outside the strand that serves the
    // connections. Work started there from a request handler usually continues on the same
    // thread, so a quick request costs no thread switch. stop() waits for that work to end.
    asio::any_io_executor requestExecutor();

    struct Impl;

private:
    std::string socketPath_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace norv
