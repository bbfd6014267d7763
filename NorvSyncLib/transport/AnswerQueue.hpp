#pragma once
// The outgoing side of one connection, without its socket: complete answer lines, streamed
// answers and the order between them. A streamed answer is kept whole on the wire: lines that
// are answered while one is midway are held back and follow it; streams opened later wait their
// turn. Bytes leave in writes: beginWrite() takes what is ready, endWrite() reports it sent, and
// each stream hears how many of its bytes went. Touched only on the server's thread.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv {

class StreamedAnswer;

class AnswerQueue {
public:
    // Where a complete line goes now: out, or held back while a streamed answer is midway.
    std::string& lineDestination();
    void addLines(std::string_view lines) { lineDestination().append(lines); }

    void openStream(std::shared_ptr<StreamedAnswer> stream);
    void addPiece(StreamedAnswer& stream, std::string_view piece);
    // The number of streams that became complete (this one and any finished ones behind it).
    size_t finishStream(StreamedAnswer& stream);

    bool hasReady() const { return !outgoing_.empty(); }
    bool writing() const { return !writing_.empty(); }
    // Takes every ready byte into the write; valid until endWrite().
    std::string_view beginWrite();
    void endWrite();
    // The bytes ready but not yet in a write (written as far as a socket takes them at a stop).
    std::string_view ready() const { return outgoing_; }
    // Every byte not yet sent: ready, being written, held back.
    size_t unsentBytes() const { return outgoing_.size() + writing_.size() + heldLines_.size(); }
    // The connection has ended: every unfinished stream is told its pieces will never go.
    void dropStreams();

private:
    void appendStreamed(StreamedAnswer& stream, std::string_view piece);

    std::string outgoing_;
    std::string writing_;
    // Which streams' bytes are in outgoing_ and writing_, to tell them when they are sent.
    std::vector<std::pair<std::shared_ptr<StreamedAnswer>, size_t>> outgoingStreamed_, writingStreamed_;
    std::deque<std::shared_ptr<StreamedAnswer>> streams_;
    std::string heldLines_;
};

}  // namespace norv
