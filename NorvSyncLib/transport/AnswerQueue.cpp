#include "NorvSyncLib/transport/AnswerQueue.hpp"

#include "NorvSyncLib/transport/StreamedAnswer.hpp"

namespace norv {
namespace {

// Outgoing bytes kept between writes; a connection that once sent a huge answer gives the rest back.
constexpr size_t kKeptWriteCapacity = 256 * 1024;

}  // namespace

std::string& AnswerQueue::lineDestination() {
    return !streams_.empty() && streams_.front()->begun ? heldLines_ : outgoing_;
}

void AnswerQueue::openStream(std::shared_ptr<StreamedAnswer> stream) {
    streams_.push_back(std::move(stream));
    if (streams_.size() == 1) streams_.front()->reachedFront();
}

void AnswerQueue::appendStreamed(StreamedAnswer& stream, std::string_view piece) {
    stream.begun = true;
    outgoing_.append(piece);
    if (outgoingStreamed_.empty() || outgoingStreamed_.back().first.get() != &stream) {
        outgoingStreamed_.emplace_back(stream.shared_from_this(), 0);
    }
    outgoingStreamed_.back().second += piece.size();
}

void AnswerQueue::addPiece(StreamedAnswer& stream, std::string_view piece) {
    if (!streams_.empty() && streams_.front().get() == &stream) {
        appendStreamed(stream, piece);
    } else {
        stream.waiting.append(piece);
    }
}

// The lines held back during a finished stream follow it; then the next stream goes on.
size_t AnswerQueue::finishStream(StreamedAnswer& stream) {
    stream.finished = true;
    size_t completed = 0;
    while (!streams_.empty() && streams_.front()->finished) {
        streams_.pop_front();
        outgoing_.append(heldLines_);
        heldLines_.clear();
        ++completed;
        if (streams_.empty()) continue;
        auto& next = *streams_.front();
        next.reachedFront();
        if (next.waiting.empty()) continue;
        appendStreamed(next, next.waiting);
        next.waiting.clear();
        next.waiting.shrink_to_fit();
    }
    return completed;
}

std::string_view AnswerQueue::beginWrite() {
    writing_.swap(outgoing_);
    writingStreamed_.swap(outgoingStreamed_);
    return writing_;
}

void AnswerQueue::endWrite() {
    for (auto& [stream, bytes] : writingStreamed_) stream->sent(bytes);
    writingStreamed_.clear();
    writing_.clear();
    if (writing_.capacity() > kKeptWriteCapacity) writing_.shrink_to_fit();
}

void AnswerQueue::dropStreams() {
    // Every unfinished stream is here; a finished one has no writer left to wake.
    for (auto& stream : streams_) stream->dropped();
    streams_.clear();
}

}  // namespace norv
