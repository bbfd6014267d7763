#include "NorvSyncLib/daemon/RequestRunner.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/daemon/ChangeFeed.hpp"
#include "NorvSyncLib/handling/HandleRequest.hpp"
#include "NorvSyncLib/handling/MethodTable.hpp"
#include "NorvSyncLib/handling/StreamedListing.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"

#include <asio/co_spawn.hpp>

#include <deque>
#include <unordered_map>

namespace norv {

using ReplyFunction = ReplyHandle;

namespace {

// Logs a failure that escaped a request task (handleRequest never throws, so only out of memory
// and the like) and returns its text, so that the request can still be answered.
std::optional<std::string> logEscaped(const char* task, const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        logLine(std::string(task) + " failed: " + error.what());
        return error.what();
    }
}

}  // namespace

struct RequestRunner::Impl {
    // A read that arrived while writes sent before it on its connection were still running.
    struct ParkedRead {
        std::uint64_t afterWrite;
        const MethodRow* row;
        Request request;
        ReplyFunction reply;
    };
    // Kept only for connections that have writes running or reads parked.
    struct ConnectionOrder {
        std::deque<std::uint64_t> runningWrites;
        std::deque<ParkedRead> parkedReads;
    };

    SyncStore& store;
    // The store's streamed listings and callback look-ups, when it offers them.
    StreamedListing* streamer;
    PointGets* pointGets;
    asio::any_io_executor executor;
    LocalAnswers local;
    ChangeFeed* feed;
    std::unordered_map<std::uint64_t, ConnectionOrder> orders;
    std::uint64_t lastWrite = 0;

    void handle(Request request, ReplyFunction reply);
    void start(const MethodRow* row, Request request, ReplyFunction reply, std::uint64_t write);
    void stream(Request request, ReplyFunction reply);
    void serveSubscription(const MethodRow& row, const Request& request, ReplyFunction reply);
    void writeAnswered(std::uint64_t connectionId, std::uint64_t write);
};

void RequestRunner::Impl::handle(Request request, ReplyFunction reply) {
    const MethodRow* row = methodRow(request.method);
    if (row && row->localCall) {
        // ping and mirror.status: answered here, no task.
        reply(Response::success(request.id, row->localCall(local)));
        return;
    }
    if (row && row->access == StoreAccess::connection && feed) {
        serveSubscription(*row, request, reply);
        return;
    }
    auto order = orders.find(reply.connectionId());
    if (!row) {
        start(row, std::move(request), std::move(reply), 0);  // answered with an error, store untouched
    } else if (row->access == StoreAccess::write) {
        if (order == orders.end()) order = orders.emplace(reply.connectionId(), ConnectionOrder{}).first;
        order->second.runningWrites.push_back(++lastWrite);
        start(row, std::move(request), std::move(reply), lastWrite);
    } else if (order != orders.end() && !order->second.runningWrites.empty()) {
        order->second.parkedReads.push_back(
            {order->second.runningWrites.back(), row, std::move(request), std::move(reply)});
    } else {
        start(row, std::move(request), std::move(reply), 0);
    }
}

// `write` is the write's number, 0 for any other request.
void RequestRunner::Impl::serveSubscription(const MethodRow& row, const Request& request, ReplyFunction reply) {
    if (row.method == Method::changes_subscribe) {
        feed->subscribe(request.id, request.params ? request.params->since : std::nullopt, std::move(reply));
    } else {
        feed->unsubscribe(request.id, std::move(reply));
    }
}

void RequestRunner::Impl::start(const MethodRow* row, Request request, ReplyFunction reply, std::uint64_t write) {
    if (row && row->streamsWhenLong && streamer && streamer->isLongListing(request.params)) {
        stream(std::move(request), std::move(reply));
        return;
    }
    if (pointGets && isGetOfOneKey(row, request)) {
        answerGetThen(std::move(request), *pointGets, executor, reply);
        return;
    }
    auto task = [](const MethodRow* row, SyncStore& store, Request request, ReplyFunction reply) -> asio::awaitable<void> {
        const Response response = co_await handleRequest(row, std::move(request), store);
        reply(response);
    };
    const std::int64_t id = request.id;
    asio::co_spawn(executor, task(row, store, std::move(request), reply),
                   [this, reply, id, write](std::exception_ptr failure) {
                       // Answered anyway, so that its client does not wait forever.
                       if (auto text = logEscaped("Request task", failure)) reply(Response::failure(id, *text));
                       if (write != 0) writeAnswered(reply.connectionId(), write);
                   });
}

// A long listing goes out piece by piece as the store reads it; a failure before its first piece
// is its whole answer.
void RequestRunner::Impl::stream(Request request, ReplyFunction reply) {
    auto task = [](StreamedListing& streamer, Request request, std::shared_ptr<AnswerSink> sink) -> asio::awaitable<void> {
        const std::int64_t id = request.id;
        std::string failure;
        try {
            auto streaming = streamer.streamList(std::move(request.params), id, sink);
            co_await std::move(streaming);
            co_return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        std::string line;
        appendLine(line, Response::failure(id, failure));  // an error answer holds no number
        sink->write(line);
        sink->finish();
    };
    asio::co_spawn(executor, task(*streamer, std::move(request), reply.openStream()),
                   [](std::exception_ptr failure) { logEscaped("Streamed listing", failure); });
}

// Starts the parked reads that no running write of their connection precedes any more.
void RequestRunner::Impl::writeAnswered(std::uint64_t connectionId, std::uint64_t write) {
    auto found = orders.find(connectionId);
    if (found == orders.end()) return;
    auto& order = found->second;
    std::erase(order.runningWrites, write);
    while (!order.parkedReads.empty() &&
           (order.runningWrites.empty() || order.parkedReads.front().afterWrite < order.runningWrites.front())) {
        ParkedRead read = std::move(order.parkedReads.front());
        order.parkedReads.pop_front();
        start(read.row, std::move(read.request), std::move(read.reply), 0);
    }
    if (order.runningWrites.empty() && order.parkedReads.empty()) orders.erase(found);
}

RequestRunner::RequestRunner(SyncStore& store, asio::any_io_executor executor, MirrorStatus mirrorStatus,
                             ChangeFeed* feed)
    : impl_(std::make_unique<Impl>(Impl{store, store.streamedListing(), store.pointGets(), std::move(executor),
                                        LocalAnswers{std::move(mirrorStatus)}, feed, {}, 0})) {}

RequestRunner::~RequestRunner() = default;

RequestHandler RequestRunner::handler() {
    return [impl = impl_.get()](Request request, ReplyFunction reply) { impl->handle(std::move(request), std::move(reply)); };
}

}  // namespace norv
