#pragma once
// The handle a request handler answers through: one request, on the connection it came from.
// Cheap to copy, usable from any thread. Called on the server's thread, the answer is written
// into the connection's outgoing bytes at once; from any other thread it is encoded there and
// handed to the server's thread. An answer for a connection that has ended is dropped.

#include "NorvSyncLib/protocol/AnswerSink.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace asio {
class io_context;
}

namespace norv {

class AnswerTarget;

class ReplyHandle {
public:
    ReplyHandle() = default;
    ReplyHandle(std::weak_ptr<asio::io_context> loop, std::weak_ptr<AnswerTarget> connection, std::uint64_t connectionId)
        : loop_(std::move(loop)), connection_(std::move(connection)), connectionId_(connectionId) {}

    void operator()(const Response& response) const;
    // Instead of one Response: an answer written piece by piece from any thread, kept whole on
    // the wire (other lines for the connection wait until it is finished). Its writer waits while
    // a bounded amount of it is unsent. Call on the server's thread, at most once.
    std::shared_ptr<AnswerSink> openStream() const;
    // An unasked line to the same connection (an event), after what was answered before it. Call
    // on the server's thread; dropped when the line cannot be encoded or the connection ended.
    void push(const Response& event) const;
    // Server's thread: the bytes waiting to be sent to the connection; nullopt once it has ended.
    std::optional<size_t> backlog() const;
    // Identifies the connection for the life of the server; never reused.
    std::uint64_t connectionId() const { return connectionId_; }

    // The loop that the calling thread runs, if any: a reply made there needs no hand-off. Set
    // by the server's thread for its life.
    static void markServingThread(const asio::io_context* loop);

private:
    std::weak_ptr<asio::io_context> loop_;
    std::weak_ptr<AnswerTarget> connection_;
    std::uint64_t connectionId_ = 0;
};

// Called on the server's thread for each decoded request; must return quickly (work that takes
// long belongs on another thread, which answers through the handle). A handler that throws has
// its request answered {"error":"Internal error"}; it must not also have answered it.
using RequestHandler = std::function<void(Request, ReplyHandle)>;

}  // namespace norv
