/*
 * Carries one answer from a producer on any thread to its connection on the server's loop. Each
 * write counts its bytes as unsent under the mutex and posts the piece; sent() later takes those
 * bytes off and wakes whoever waits. Once the loop or the connection is gone, dropped() marks the
 * answer so that writers stop waiting.
 */
#include "NorvSyncLib/transport/StreamedAnswer.hpp"

#include "NorvSyncLib/transport/AnswerTarget.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <utility>

namespace norv {

template <class Step>
bool StreamedAnswer::onServer(Step step) {
    auto loop = loop_.lock();
    if (!loop) {
        dropped();
        return false;
    }
    // Holding self keeps this answer alive until the step has run.
    asio::post(*loop, [self = shared_from_this(), step = std::move(step)]() mutable {
        if (auto target = self->target_.lock()) {
            step(*target);
        } else {
            self->dropped();
        }
    });
    return true;
}

bool StreamedAnswer::abandoned() {
    std::lock_guard lock(mutex_);
    return gone_;
}

bool StreamedAnswer::hasRoom() {
    std::lock_guard lock(mutex_);
    return roomNow();
}

std::function<void()> StreamedAnswer::resumeIfRoom() {
    if (!resume_ || !roomNow()) return nullptr;
    // Emptied as it is taken, so one registration resumes the producer once.
    return std::exchange(resume_, nullptr);
}

void StreamedAnswer::whenRoom(std::function<void()> resume) {
    changeThenResume([&] { resume_ = std::move(resume); });
}

// The waiting producer is woken outside the lock: it may write again at once.
template <class Change>
void StreamedAnswer::changeThenResume(Change change) {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        change();
        roomFreed_.notify_all();
        resume = resumeIfRoom();
    }
    if (resume) resume();
}

bool StreamedAnswer::write(std::string_view piece) {
    {
        std::unique_lock lock(mutex_);
        // Tested before the piece is added, so a single piece may overshoot the window: with
        // 1,048,575 bytes unsent, another 4,096 are still accepted.
        roomFreed_.wait(lock, [this] { return gone_ || unsent_ < kWindow; });
        if (gone_) return false;
        unsent_ += piece.size();
    }
    // Posted after the lock is released, because onServer may call dropped(), which takes the same
    // mutex.
    return onServer([self = shared_from_this(), piece = std::string(piece)](AnswerTarget& target) {
        target.streamPiece(*self, piece);
    });
}

void StreamedAnswer::finish() {
    onServer([self = shared_from_this()](AnswerTarget& target) { target.streamFinished(*self); });
}

void StreamedAnswer::abort() {
    onServer([](AnswerTarget& target) { target.streamAborted(); });
}

void StreamedAnswer::sent(size_t bytes) {
    changeThenResume([&] { unsent_ -= std::min(unsent_, bytes); });
}

void StreamedAnswer::dropped() {
    changeThenResume([&] { gone_ = true; });
}

void StreamedAnswer::reachedFront() {
    changeThenResume([&] { atFront_ = true; });
}

}  // namespace norv
