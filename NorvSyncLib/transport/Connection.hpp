#pragma once
// One client connection of the socket server: reads its bytes, cuts them into lines, decodes
// each as a Request and hands it to the handler with a reply handle; writes the answers through
// its answer queue. Everything one read produced (and everything answered meanwhile) leaves in
// one write. A connection with too many requests unanswered or too many answers unsent is not
// read until it drains. Touched only on the server's thread.

#include "NorvSyncLib/transport/AnswerQueue.hpp"
#include "NorvSyncLib/transport/AnswerTarget.hpp"
#include "NorvSyncLib/transport/LineFramer.hpp"
#include "NorvSyncLib/transport/ReplyHandle.hpp"

#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace norv {

class Connection final : public AnswerTarget, public std::enable_shared_from_this<Connection> {
public:
    // What a connection needs of its server: the handler for its requests, the loop (which
    // expires with the server) for its reply handles, and word when it has closed.
    struct Host {
        const RequestHandler* handler;
        std::weak_ptr<asio::io_context> loop;
        std::function<void(const Connection*)> closed;
    };

    // A connection is not read while this many of its requests wait for answers, or while this
    // many bytes of answers wait to be sent: a client that does not read its answers can neither
    // grow the daemon without bound nor push everyone else's requests behind a flood of its own.
    static constexpr size_t kMaxUnansweredRequests = 2048;
    static constexpr size_t kMaxUnsentBytes = 4 << 20;
    // A longer request line is answered {"error":"Request line too long"} and skipped.
    static constexpr size_t kMaxRequestLineBytes = 64 << 20;

    Connection(Host host, asio::local::stream_protocol::socket socket, std::uint64_t id);

    void startReading();
    void close(bool logging = true);
    // Before a stop: the answers already made go out as far as the socket takes them at once.
    void sendWhatFits();
    // Queues complete lines that answer no request (events); they leave with the next write.
    void enqueue(std::string_view lines) override;
    size_t backlog() const override { return answers_.unsentBytes(); }

    void answer(const Response& response) override;
    void answerLine(std::string_view line) override;
    void streamOpened(std::shared_ptr<StreamedAnswer> stream) override;
    void streamPiece(StreamedAnswer& stream, std::string_view piece) override;
    void streamFinished(StreamedAnswer& stream) override;
    void streamAborted() override { close(); }

private:
    void readMore();
    void afterRead(std::error_code error, size_t length);
    void continueReading(std::error_code error);
    void processChunk(std::string_view chunk);
    void handleLine(std::string_view line);
    bool overBounds() const;
    void resumeReadingIfDrained();
    void inputEnded(bool cleanly);
    void answered();
    void scheduleFlush();
    void writeOutgoing();
    void writeFinished(std::error_code error);
    void closeIfFinished();

    Host host_;
    asio::local::stream_protocol::socket socket_;
    const std::uint64_t id_;
    std::vector<char> readBuffer_;
    LineFramer framer_;
    AnswerQueue answers_;
    size_t awaitedReplies_ = 0;
    // Reading stops while the connection is over its bounds; what the last read brought and was
    // not handled yet stays in readBuffer_, and how that read ended waits with it.
    bool readPaused_ = false;
    bool resumeScheduled_ = false;
    std::string_view unhandled_;
    std::error_code endOfPausedRead_;
    // While a read's lines are handled, answers only collect: the read's end writes them at once.
    bool handlingRead_ = false;
    bool flushScheduled_ = false;
    bool inputEnded_ = false;
    bool closed_ = false;
};

}  // namespace norv
