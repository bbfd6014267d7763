#pragma once
// One answer streamed to a connection piece by piece. Its producer writes from any thread and
// waits while a bounded amount of it is unsent, or while answers opened before it on the same
// connection are unfinished. The pieces travel to the connection on the server's loop.

#include "NorvSyncLib/protocol/AnswerSink.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace asio {
class io_context;
}

namespace norv {

class AnswerTarget;

class StreamedAnswer final : public AnswerSink, public std::enable_shared_from_this<StreamedAnswer> {
public:
    // How much of a streamed answer may wait unsent before its writer waits too.
    static constexpr size_t kWindow = 1 << 20;

    // `loop` expires with the server; `target` with the connection.
    StreamedAnswer(std::weak_ptr<asio::io_context> loop, std::weak_ptr<AnswerTarget> target)
        : loop_(std::move(loop)), target_(std::move(target)) {}

    bool write(std::string_view piece) override;
    bool abandoned() override;
    bool hasRoom() override;
    void whenRoom(std::function<void()> resume) override;
    void finish() override;
    void abort() override;

    // Told by the connection's answer queue, on the server's thread: bytes of it written to the
    // socket; it will never be written (the connection ended); the answers before it on its
    // connection are complete, so its pieces go out now. Until then it has no room, so that its
    // producer waits without holding anything on its behalf.
    void sent(size_t bytes);
    void dropped();
    void reachedFront();

    // The answer queue's own marks, on the server's thread: pieces that wait for an earlier
    // stream of the connection, whether any piece went out yet, whether the answer is complete.
    std::string waiting;
    bool begun = false;
    bool finished = false;

private:
    // Runs step(target) on the server's thread; false when the server is gone.
    template <class Step>
    bool onServer(Step step);
    // Under the mutex: whether a write now would not wait.
    bool roomNow() const { return gone_ || (atFront_ && unsent_ < kWindow); }
    // Under the mutex; takes the waiting resume when there is room now.
    std::function<void()> resumeIfRoom();
    // Runs change() under the mutex, then wakes whoever waits for room.
    template <class Change>
    void changeThenResume(Change change);

    std::weak_ptr<asio::io_context> loop_;
    std::weak_ptr<AnswerTarget> target_;
    std::mutex mutex_;
    std::condition_variable roomFreed_;
    size_t unsent_ = 0;
    bool gone_ = false;
    bool atFront_ = false;
    std::function<void()> resume_;
};

}  // namespace norv
