#include "NorvSyncLib/transport/Connection.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/StreamedAnswer.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>

namespace norv {
namespace {

constexpr std::string_view kInvalidJsonLine = "{\"error\":\"Invalid JSON\"}\n";
constexpr std::string_view kLineTooLongLine = "{\"error\":\"Request line too long\"}\n";
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

Connection::Connection(Host host, asio::local::stream_protocol::socket socket, std::uint64_t id)
    : host_(std::move(host)), socket_(std::move(socket)), id_(id), readBuffer_(kReadChunk),
      framer_(kMaxRequestLineBytes) {}

void Connection::startReading() {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);  // writes are tried at once and never block the loop
    readMore();
}

void Connection::readMore() {
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](std::error_code error, size_t length) {
                                if (!self->closed_) self->afterRead(error, length);
                            });
}

void Connection::afterRead(std::error_code error, size_t length) {
    if (length > 0) processChunk({readBuffer_.data(), length});
    if (closed_) return;
    if (readPaused_) {
        endOfPausedRead_ = error;
        return;
    }
    continueReading(error);
}

void Connection::continueReading(std::error_code error) {
    if (error) {
        inputEnded(error == asio::error::eof);
    } else {
        readMore();
    }
}

void Connection::processChunk(std::string_view chunk) {
    handlingRead_ = true;
    const size_t handled = framer_.feed(
        chunk,
        [this](std::string_view line) {
            handleLine(line);
            return !overBounds();
        },
        [this] { answers_.addLines(kLineTooLongLine); });
    handlingRead_ = false;
    unhandled_ = chunk.substr(handled);
    readPaused_ = !unhandled_.empty() || overBounds();
    if (!closed_ && !answers_.writing() && answers_.hasReady()) writeOutgoing();
    resumeReadingIfDrained();
}

// A handler that throws has not answered: its client gets an answer anyway, and the request is
// no longer awaited, so that the connection is read on.
void Connection::handleLine(std::string_view line) {
    auto request = decodeRequest(line);
    if (!request) {
        answers_.addLines(kInvalidJsonLine);
        return;
    }
    ++awaitedReplies_;
    const std::int64_t id = request->id;
    try {
        (*host_.handler)(std::move(*request), ReplyHandle(host_.loop, weak_from_this(), id_));
    } catch (const std::exception& error) {
        logLine(std::string("Request handler failed: ") + error.what());
        answer(Response::failure(id, "Internal error"));
    }
}

bool Connection::overBounds() const {
    return awaitedReplies_ >= kMaxUnansweredRequests || answers_.unsentBytes() >= kMaxUnsentBytes;
}

// Called when answers were sent or made: a paused connection that is back within its bounds goes
// on with the lines it had not handled, then reads again. Always from a fresh turn of the loop,
// never from inside the read or write that drained it.
void Connection::resumeReadingIfDrained() {
    if (!readPaused_ || resumeScheduled_ || closed_ || overBounds()) return;
    resumeScheduled_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->resumeScheduled_ = false;
        if (!self->readPaused_ || self->closed_ || self->overBounds()) return;
        self->readPaused_ = false;
        if (!self->unhandled_.empty()) {
            self->processChunk(self->unhandled_);
            if (self->closed_ || self->readPaused_) return;
        }
        self->continueReading(std::exchange(self->endOfPausedRead_, {}));
    });
}

// A client that closes its sending side still gets the answers to the requests it sent before;
// the connection ends once they are written. A read error ends it at once.
void Connection::inputEnded(bool cleanly) {
    inputEnded_ = true;
    framer_.clear();
    if (!cleanly) {
        close();
        return;
    }
    closeIfFinished();
}

void Connection::answer(const Response& response) {
    if (closed_) return;
    appendAnswerLine(answers_.lineDestination(), response);
    answered();
}

void Connection::answerLine(std::string_view line) {
    if (closed_) return;
    answers_.addLines(line);
    answered();
}

void Connection::streamOpened(std::shared_ptr<StreamedAnswer> stream) {
    if (closed_) {
        stream->dropped();
        return;
    }
    answers_.openStream(std::move(stream));
}

void Connection::streamPiece(StreamedAnswer& stream, std::string_view piece) {
    if (closed_) {
        stream.dropped();
        return;
    }
    answers_.addPiece(stream, piece);
    scheduleFlush();
}

void Connection::streamFinished(StreamedAnswer& stream) {
    if (closed_) return;
    for (size_t completed = answers_.finishStream(stream); completed > 0; --completed) answered();
    scheduleFlush();
}

void Connection::answered() {
    if (awaitedReplies_ > 0) --awaitedReplies_;
    scheduleFlush();
}

void Connection::enqueue(std::string_view lines) {
    if (closed_) return;
    answers_.addLines(lines);
    scheduleFlush();
}

// Answers that arrive one by one between reads (a write batch's, say) collect until the loop
// turns, then leave together.
void Connection::scheduleFlush() {
    if (handlingRead_ || flushScheduled_ || answers_.writing()) return;
    flushScheduled_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->flushScheduled_ = false;
        if (self->closed_) return;
        if (!self->answers_.writing() && self->answers_.hasReady()) {
            self->writeOutgoing();
        } else {
            self->closeIfFinished();
        }
        self->resumeReadingIfDrained();
    });
}

void Connection::closeIfFinished() {
    if (inputEnded_ && awaitedReplies_ == 0 && !answers_.writing() && !answers_.hasReady()) close();
}

// Most answers fit in the socket's buffer at once: written right here, they cost no further turn
// of the loop. The rest waits for the socket to take it.
void Connection::writeOutgoing() {
    const std::string_view bytes = answers_.beginWrite();
    std::error_code error;
    const size_t written = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error != asio::error::would_block && (error || written == bytes.size())) {
        writeFinished(error);
        return;
    }
    const size_t done = error ? 0 : written;
    asio::async_write(socket_, asio::buffer(bytes.data() + done, bytes.size() - done),
                      [self = shared_from_this()](std::error_code error, size_t) { self->writeFinished(error); });
}

void Connection::writeFinished(std::error_code error) {
    answers_.endWrite();
    if (closed_) return;
    if (error) {
        close();
    } else if (answers_.hasReady()) {
        writeOutgoing();
    } else {
        closeIfFinished();
    }
    resumeReadingIfDrained();
}

void Connection::sendWhatFits() {
    if (closed_ || answers_.writing() || !answers_.hasReady()) return;
    std::error_code ignored;
    const std::string_view ready = answers_.ready();
    socket_.write_some(asio::buffer(ready.data(), ready.size()), ignored);
}

void Connection::close(bool logging) {
    if (closed_) return;
    closed_ = true;
    answers_.dropStreams();
    std::error_code ignored;
    socket_.close(ignored);
    host_.closed(this);
    if (logging) logLine("Client disconnected");
}

}  // namespace norv
