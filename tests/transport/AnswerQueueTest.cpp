// The order of a connection's outgoing bytes, without a socket: streamed answers stay whole,
// lines answered meanwhile follow them, and each stream hears how much of it went out.

#include "NorvSyncLib/transport/AnswerQueue.hpp"
#include "NorvSyncLib/transport/StreamedAnswer.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace norv {
namespace {

// A stream that belongs to no server: the queue is driven by hand.
std::shared_ptr<StreamedAnswer> detachedStream() {
    return std::make_shared<StreamedAnswer>(std::weak_ptr<asio::io_context>{}, std::weak_ptr<AnswerTarget>{});
}

std::string sendAll(AnswerQueue& queue) {
    std::string sent(queue.beginWrite());
    queue.endWrite();
    return sent;
}

TEST(AnswerQueue, LinesWaitWhileAStreamIsMidwayAndFollowIt) {
    AnswerQueue queue;
    queue.addLines("before\n");
    auto stream = detachedStream();
    queue.openStream(stream);
    queue.addLines("not yet begun\n");  // the stream has sent nothing: lines still go first
    queue.addPiece(*stream, "{\"part\":");
    queue.addLines("held\n");
    EXPECT_EQ(sendAll(queue), "before\nnot yet begun\n{\"part\":");
    EXPECT_EQ(queue.unsentBytes(), 5u);  // the held line
    queue.addPiece(*stream, "1}\n");
    EXPECT_EQ(queue.finishStream(*stream), 1u);
    EXPECT_EQ(sendAll(queue), "1}\nheld\n");
    queue.addLines("after\n");
    EXPECT_EQ(sendAll(queue), "after\n");
}

TEST(AnswerQueue, ALaterStreamWaitsItsTurnAndHasNoRoomUntilThen) {
    AnswerQueue queue;
    auto first = detachedStream(), second = detachedStream();
    queue.openStream(first);
    queue.openStream(second);
    EXPECT_TRUE(first->hasRoom());
    EXPECT_FALSE(second->hasRoom());
    queue.addPiece(*second, "second\n");  // written early by its producer: kept aside
    queue.addPiece(*first, "first...");
    EXPECT_EQ(sendAll(queue), "first...");
    // Finishing the second first completes nothing: the first is still midway.
    EXPECT_EQ(queue.finishStream(*second), 0u);
    queue.addPiece(*first, "done\n");
    EXPECT_EQ(queue.finishStream(*first), 2u);
    EXPECT_TRUE(second->hasRoom());
    EXPECT_EQ(sendAll(queue), "done\nsecond\n");
}

TEST(AnswerQueue, AStreamHasRoomAgainOnlyWhenItsBytesAreSent) {
    // A loop that never runs: the written piece is counted as unsent and handed over by hand.
    auto loop = std::make_shared<asio::io_context>();
    AnswerQueue queue;
    auto stream = std::make_shared<StreamedAnswer>(loop, std::weak_ptr<AnswerTarget>{});
    queue.openStream(stream);
    const std::string window(StreamedAnswer::kWindow, 'x');
    ASSERT_TRUE(stream->write(window));
    EXPECT_FALSE(stream->hasRoom());
    queue.addPiece(*stream, window);
    queue.beginWrite();
    EXPECT_FALSE(stream->hasRoom());
    queue.endWrite();
    EXPECT_TRUE(stream->hasRoom());
}

TEST(AnswerQueue, DroppedStreamsTellTheirWriters) {
    AnswerQueue queue;
    auto stream = detachedStream();
    queue.openStream(stream);
    EXPECT_FALSE(stream->abandoned());
    queue.dropStreams();
    EXPECT_TRUE(stream->abandoned());
    EXPECT_FALSE(stream->write("late"));
}

}  // namespace
}  // namespace norv
