#pragma once
// The daemon's listening side: a Unix-domain stream socket at a path, served by one I/O thread of
// its own. That thread accepts, reads, cuts lines, decodes each line as a Request and hands it,
// with a reply handle, to the installed handler, then writes the answers: everything one read
// produced (and everything answered meanwhile) leaves in one write. An unreadable line is answered
// {"error":"Invalid JSON"}. A connection with too many requests unanswered or too many answers
// unsent is not read until it drains, so that one client cannot grow the daemon or starve the
// others. Only peers of the daemon's own user (or root) are served.
//
// start() and stop() are called from one controlling thread (never from the server's own);
// broadcast() and every reply handle may be used from any thread.

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/protocol/AnswerSink.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace norv {

class SocketServer {
public:
    struct Impl;
    class Connection;
    class StreamedAnswer;

    // Answers one request on the connection it came from. Cheap to copy. Called on the server's
    // thread, the answer is written into the connection's outgoing bytes at once; from any other
    // thread it is encoded there and handed to the server's thread. An answer for a connection
    // that has ended is dropped.
    class ReplyFunction {
    public:
        ReplyFunction() = default;
        ReplyFunction(std::weak_ptr<Impl> server, std::weak_ptr<Connection> connection, std::uint64_t connectionId)
            : server_(std::move(server)), connection_(std::move(connection)), connectionId_(connectionId) {}
        void operator()(const Response& response) const;
        // Instead of one Response: an answer written piece by piece from any thread, kept whole
        // on the wire (other lines for the connection wait until it is finished). Its writer waits
        // while a bounded amount of it is unsent. Call on the server's thread, at most once.
        std::shared_ptr<AnswerSink> openStream() const;
        // Identifies the connection for the life of the server; never reused.
        std::uint64_t connectionId() const { return connectionId_; }

    private:
        std::weak_ptr<Impl> server_;
        std::weak_ptr<Connection> connection_;
        std::uint64_t connectionId_ = 0;
    };

    // Called on the server's thread for each decoded request; must return quickly (work that
    // takes long belongs on another thread, which answers through the reply handle).
    using RequestHandler = std::function<void(Request, ReplyFunction)>;

    // A longer request line is answered {"error":"Request line too long"} and skipped.
    static constexpr size_t kMaxRequestLineBytes = 64 << 20;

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
    std::string socketPath_;
    std::optional<FileIdentity> boundSocket_;
    std::optional<int> handedSocket_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace norv
