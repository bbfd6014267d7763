#pragma once
// The transport (transport/): the socket server with its connections and answer queues, the
// socket clients, and the cutting of bytes into lines; it knows nothing of stores.
//
// This header: the daemon's listening side: a Unix-domain stream socket at a path, served by one I/O thread of
// its own. That thread accepts, reads, cuts lines, decodes each line as a Request and hands it,
// with a reply handle, to the installed handler, then writes the answers: everything one read
// produced (and everything answered meanwhile) leaves in one write. An unreadable line is answered
// {"error":"Invalid JSON"}. A connection with too many requests unanswered or too many answers
// unsent is not read until it drains, so that one client cannot grow the daemon or starve the
// others. Only peers of the daemon's own user (or root) are served.
//
// The parts, each in its own file: Listener (accepting), Connection (reading, framing and
// backpressure), AnswerQueue (the order of outgoing bytes), StreamedAnswer, ReplyHandle.
//
// start() and stop() are called from one controlling thread (never from the server's own);
// broadcast() and every reply handle may be used from any thread.

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/transport/ReplyHandle.hpp"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

namespace norv {

class SocketServer {
public:
    using ReplyFunction = ReplyHandle;
    using RequestHandler = norv::RequestHandler;

    // Stores the path; touches neither the file system nor the network.
    explicit SocketServer(std::string socketPath);
    // Ends the server's thread without removing the socket file.
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // The request handler; set before start(), which refuses to serve without one.
    RequestHandler onRequest;

    // Prepares the path (a leftover socket nobody listens on is removed, the directory is created
    // with mode 0700 when missing), binds the owner-only socket and waits at most timeoutSeconds
    // for the listener to be ready. Returns true when it listens, false when the listener failed
    // or was not ready in time. Throws std::runtime_error with a readable reason when the path is
    // too long, a live daemon already listens there, or the path or socket cannot be prepared,
    // and std::logic_error when no handler is set.
    bool start(double timeoutSeconds);

    // Serves a socket that already listens (one a service manager handed over) instead of making
    // one: start() then neither prepares nor binds the path, and stop() leaves the file to its
    // owner. The server owns the descriptor from here on. Call before start().
    void useListeningSocket(int fd) { handedSocket_ = fd; }

    // Closes the listener and every connection, removes the socket file (only if the path still
    // names the socket this server made) and logs "Stopped". Never fails; a second call only logs
    // again.
    void stop();

    // Sends one Response to every connected client. Nothing is sent when it cannot be encoded.
    void broadcast(const Response& response);

    const std::string& socketPath() const { return socketPath_; }

    // The server's own thread, where request handlers run. Work posted or spawned here runs
    // between reads without any thread switch; stop() waits for the thread to end.
    asio::any_io_executor requestExecutor();

private:
    struct Impl;

    std::string socketPath_;
    std::optional<FileIdentity> boundSocket_;
    std::optional<int> handedSocket_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
