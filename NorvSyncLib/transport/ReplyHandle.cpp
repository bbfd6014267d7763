/*
 * Carries answers from a request handler to the connection that asked, holding both the loop and
 * the connection weakly so that a kept handle prolongs neither. A thread-local mark decides
 * whether an answer is written directly or posted to the loop.
 */
#include "NorvSyncLib/transport/ReplyHandle.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/AnswerTarget.hpp"
#include "NorvSyncLib/transport/StreamedAnswer.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace norv {
namespace {

// Null on a thread that was never marked, so its answers take the posted path.
thread_local const asio::io_context* tServingLoop = nullptr;

}  // namespace

void ReplyHandle::markServingThread(const asio::io_context* loop) { tServingLoop = loop; }

void ReplyHandle::operator()(const Response& response) const {
    auto loop = loop_.lock();
    if (!loop) return;
    if (tServingLoop == loop.get()) {
        if (auto connection = connection_.lock()) connection->answer(response);
        return;
    }
    std::string line;
    appendAnswerLine(line, response);
    // The connection is looked up again when the posted work runs, since it may have ended in
    // between.
    asio::post(*loop, [connection = connection_, line = std::move(line)] {
        if (auto target = connection.lock()) target->answerLine(line);
    });
}

void ReplyHandle::push(const Response& event) const {
    auto connection = connection_.lock();
    if (!connection) return;
    if (auto line = encodeLine(event)) connection->enqueue(*line);
}

std::optional<size_t> ReplyHandle::backlog() const {
    auto connection = connection_.lock();
    if (!connection) return std::nullopt;
    return connection->backlog();
}

std::shared_ptr<AnswerSink> ReplyHandle::openStream() const {
    auto stream = std::make_shared<StreamedAnswer>(loop_, connection_);
    if (auto connection = connection_.lock()) {
        connection->streamOpened(stream);
    } else {
        // The caller gets a sink in either case; this one learns at once that its connection is
        // gone.
        stream->dropped();
    }
    return stream;
}

}  // namespace norv
