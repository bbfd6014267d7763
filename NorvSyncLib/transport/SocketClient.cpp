/*
 * Multiplexes requests and event lines over one Unix socket, with all state in a shared State that
 * is touched on its strand. send() registers a waiter under a new id and queues the line; the read
 * loop cuts the incoming bytes into lines and resumes the waiter whose id matches, or passes an
 * event to its handler. A write error, a deadline or a disconnect resumes the waiter with a
 * failure instead. Each connection has its own generation number, by which late completions of an
 * ended one are recognised and ignored.
 */
#include "NorvSyncLib/transport/SocketClient.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/LineFramer.hpp"
#include "NorvSyncLib/transport/SocketPath.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <optional>
#include <unordered_map>
#include <vector>

namespace norv {
namespace {

using asio::local::stream_protocol;

// Bounds one read, not one line: a longer line is gathered by the framer over several reads.
constexpr size_t kReadChunk = 64 * 1024;

// A suspended send() waiting for its answer; resumed at most once.
class Waiter {
public:
    virtual ~Waiter() = default;
    // Hides the handler's type, which differs by completion token, so that one map can hold all
    // waiters.
    virtual void resume(Response response) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}
    void resume(Response response) override {
        // Fetched before the handler is moved from. The dispatch may run the handler inside this
        // very call, so callers must have their own bookkeeping finished before they resume a
        // waiter.
        auto executor = asio::get_associated_executor(handler_);
        asio::dispatch(executor, [handler = std::move(handler_), response = std::move(response)]() mutable {
            handler(std::move(response));
        });
    }

private:
    Handler handler_;
};

}  // namespace

// Separate from the client object because completion handlers share its ownership and can still
// run after the client is gone.
struct SocketClient::State : std::enable_shared_from_this<SocketClient::State> {
    State(asio::any_io_executor executor, std::string path)
        : strand(asio::make_strand(std::move(executor))), socketPath(std::move(path)) {}

    asio::strand<asio::any_io_executor> strand;
    std::string socketPath;
    std::optional<stream_protocol::socket> connection;
    // Counts connections, so that completions of an ended one are told apart from the current one's.
    std::uint64_t generation = 0;
    // Starts at 1, so id 0 never has a waiter; resubscribe() relies on that.
    std::int64_t nextId = 1;
    // An entry is taken out before its waiter is resumed, which is what keeps an answer, a timeout
    // and a write error from resuming it twice.
    std::unordered_map<std::int64_t, std::unique_ptr<Waiter>> pending;
    // The running deadlines of requests sent with one.
    std::unordered_map<std::int64_t, std::unique_ptr<asio::steady_timer>> deadlines;
    LineFramer framer;
    std::vector<char> readBuffer = std::vector<char>(kReadChunk);
    std::string queued;               // lines waiting for the write in flight
    std::vector<std::int64_t> queuedIds;
    bool writing = false;
    EventHandler eventHandler;
    // The change subscription that follows the client across connections, and its last cursor.
    EventHandler changesHandler;
    std::optional<std::int64_t> changesCursor;

    // Runs the body on the strand while the caller waits on its own executor. The spawned
    // coroutine keeps the lambda, and with it the captures, until it has finished.
    template <class Body>
    auto onStrand(Body body) -> decltype(body()) {
        return asio::co_spawn(strand, std::move(body), asio::use_awaitable);
    }

    void receiveNext() {
        if (!connection) return;
        connection->async_read_some(
            asio::buffer(readBuffer),
            asio::bind_executor(strand, [self = shared_from_this(), generation = generation](std::error_code error,
                                                                                            size_t length) {
                if (generation != self->generation) return;  // a completion of an ended connection
                // Bytes that came along with an error are still processed before the connection is
                // ended.
                if (length > 0) self->processData({self->readBuffer.data(), length});
                if (generation != self->generation) return;  // the event handler disconnected
                if (error) {
                    self->disconnectNow();
                } else {
                    // The next read starts only after the lines are processed, because they are
                    // views into the same buffer.
                    self->receiveNext();
                }
            }));
    }

    void processData(std::string_view chunk) {
        framer.feed(chunk, [this](std::string_view line) {
            auto response = decodeResponse(line);
            if (!response) return;  // unreadable lines are dropped without a trace
            if (response->id) {
                if (auto found = pending.find(*response->id); found != pending.end()) {
                    // Moved out and erased first: the resumed coroutine may send again at once and
                    // change the map.
                    auto waiter = std::move(found->second);
                    pending.erase(found);
                    // Destroying the timer cancels its wait. If it had already expired,
                    // failRequest() finds no waiter and does nothing.
                    deadlines.erase(*response->id);
                    waiter->resume(std::move(*response));
                    return;
                }
            }
            // Without a subscription handler, a change line falls through to the general event
            // handler.
            if (response->event == "changes" && changesHandler) {
                if (response->cursor) changesCursor = response->cursor;
                changesHandler(*response);
                return;
            }
            if (response->event && eventHandler) eventHandler(*response);
        });
    }

    void failRequest(std::int64_t id, const std::string& error) {
        auto found = pending.find(id);
        if (found == pending.end()) return;  // already answered
        auto waiter = std::move(found->second);
        pending.erase(found);
        deadlines.erase(id);
        waiter->resume(Response::failure(id, error));
    }

    void startDeadline(std::int64_t id, std::chrono::steady_clock::duration timeout) {
        // The map owns the timer; erasing the entry is how a deadline is called off.
        auto& timer = deadlines[id] = std::make_unique<asio::steady_timer>(strand, timeout);
        timer->async_wait([self = shared_from_this(), id](std::error_code error) {
            if (!error) self->failRequest(id, "Timed out");
        });
    }

    // Needs a connection. Lines queued during a write go out together: if three requests arrive
    // while the first is being written, the next write carries all three.
    void enqueue(std::string line, std::int64_t id) {
        queued += line;
        queuedIds.push_back(id);
        if (!writing) writeQueued();
    }

    // Writes every queued line in one go; a failed write fails each request in it.
    void writeQueued() {
        writing = true;
        // The buffer must stay unchanged until the write completes, so the lines move into shared
        // storage held by the handler while `queued` fills again.
        auto lines = std::make_shared<std::string>(std::move(queued));
        auto ids = std::make_shared<std::vector<std::int64_t>>(std::move(queuedIds));
        queued.clear();
        queuedIds.clear();
        asio::async_write(*connection, asio::buffer(*lines),
                          asio::bind_executor(strand, [self = shared_from_this(), lines, ids,
                                                       generation = generation](std::error_code error, size_t) {
                              // disconnectNow() has already reset the flag, and a newer connection
                              // may have a write of its own running, whose flag must not be
                              // cleared here.
                              if (generation != self->generation) return;
                              self->writing = false;
                              if (error) {
                                  for (auto id : *ids) self->failRequest(id, error.message());
                              }
                              if (!self->queued.empty() && self->connection) self->writeQueued();
                          }));
    }

    // After a new connection: the subscription goes on from the last cursor heard. The answer
    // only confirms it; nobody waits for it.
    void resubscribe() {
        if (!changesHandler || !connection) return;
        auto line = encodeLine(Request{nextId++, "changes.subscribe", Request::Params{.since = changesCursor}});
        // The request's own id is not in `pending`, so its answer finds no waiter; the 0 given
        // here means that a failed write fails nobody.
        if (line) enqueue(std::move(*line), 0);
    }

    void disconnectNow() {
        // Raised before the close, so that the completions the close brings about count as old.
        ++generation;
        if (connection) {
            std::error_code ignored;
            connection->close(ignored);
            connection.reset();
        }
        // A half-received line must not be joined to the first bytes of the next connection.
        framer.clear();
        queued.clear();
        queuedIds.clear();
        writing = false;
        deadlines.clear();
        // Taken into a local map and resumed last, when the state is consistent again: a resumed
        // coroutine may call send() during the loop, and gets "Not connected".
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& [id, waiter] : waiting) waiter->resume(Response::failure(std::nullopt, "Disconnected"));
    }
};

SocketClient::SocketClient(asio::any_io_executor executor, std::string socketPath)
    : state_(std::make_shared<State>(std::move(executor), std::move(socketPath))) {}

SocketClient::~SocketClient() {
    // The connection may be touched only on the strand, so the close is posted there; the captured
    // pointer keeps the state alive until it has run.
    asio::post(state_->strand, [state = state_] {
        ++state->generation;
        if (state->connection) {
            std::error_code ignored;
            state->connection->close(ignored);
            state->connection.reset();
        }
    });
}

asio::awaitable<void> SocketClient::connect() {
    return state_->onStrand([s = state_]() -> asio::awaitable<void> {
        checkSocketPathLength(s->socketPath);
        if (s->connection) s->disconnectNow();
        // Stays local until connected, so a failed attempt leaves the client without a connection.
        stream_protocol::socket socket(s->strand);
        std::error_code error;
        co_await socket.async_connect(stream_protocol::endpoint(s->socketPath),
                                      asio::redirect_error(asio::use_awaitable, error));
        if (error) throw std::system_error(error, "cannot connect to " + s->socketPath);
        if (s->connection) s->disconnectNow();  // a connect() that ran meanwhile
        // The first connection gets generation 1; a second connect() raises it to 2 when ending
        // that one and to 3 here, so completions holding 1 no longer match.
        ++s->generation;
        s->connection.emplace(std::move(socket));
        s->framer.clear();
        s->receiveNext();
        s->resubscribe();
    });
}

// Each awaitable is named before it is awaited: GCC 12 destroys temporaries made inside a co_await
// expression twice (here the lambdas, which hold the state).
asio::awaitable<Response> SocketClient::subscribeChanges(std::optional<std::int64_t> since, EventHandler handler) {
    auto installing = state_->onStrand([s = state_, since, handler = std::move(handler)]() -> asio::awaitable<void> {
        // Installed before the request goes out, so that no early change line is missed. It stays
        // installed if the request fails, and the next connect() then makes the subscription.
        s->changesHandler = handler;
        s->changesCursor = since;
        co_return;
    });
    co_await std::move(installing);
    auto sending = send("changes.subscribe", Request::Params{.since = since});
    Response answer = co_await std::move(sending);
    if (answer.result && answer.result->cursor) {
        auto noting = state_->onStrand([s = state_, cursor = *answer.result->cursor]() -> asio::awaitable<void> {
            // Moves forward only: if the answer says 40 but a change line has already set 42,
            // going back would repeat changes after a reconnect.
            if (!s->changesCursor || *s->changesCursor < cursor) s->changesCursor = cursor;
            co_return;
        });
        co_await std::move(noting);
    }
    co_return answer;
}

asio::awaitable<Response> SocketClient::unsubscribeChanges() {
    auto removing = state_->onStrand([s = state_]() -> asio::awaitable<void> {
        // With the handler gone, a later connect() does not subscribe again, even if the request
        // below fails.
        s->changesHandler = nullptr;
        s->changesCursor.reset();
        co_return;
    });
    co_await std::move(removing);
    auto sending = send("changes.unsubscribe");
    co_return co_await std::move(sending);
}

asio::awaitable<Response> SocketClient::send(std::string method, std::optional<Request::Params> params) {
    return send(std::move(method), std::move(params), std::chrono::steady_clock::duration::zero());
}

// A zero timeout means none.
asio::awaitable<Response> SocketClient::send(std::string method, std::optional<Request::Params> params,
                                             std::chrono::steady_clock::duration timeout) {
    return state_->onStrand([s = state_, method = std::move(method), params = std::move(params),
                             timeout]() -> asio::awaitable<Response> {
        const std::int64_t id = s->nextId++;
        auto line = encodeLine(Request{id, method, params});
        // A request that cannot be sent is answered here and never enters `pending`.
        if (!s->connection || !line) co_return Response::failure(id, "Not connected");
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
            [&](auto handler) {
                // The waiter is registered before the line is queued, so that an answer or a write
                // error finds it.
                s->pending.emplace(id, std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler)));
                // The deadline runs from queueing, so time spent behind an earlier write counts; a
                // negative timeout sets none, like zero.
                if (timeout > timeout.zero()) s->startDeadline(id, timeout);
                s->enqueue(std::move(*line), id);
            },
            asio::use_awaitable);
    });
}

asio::awaitable<void> SocketClient::onEvent(EventHandler handler) {
    return state_->onStrand([s = state_, handler = std::move(handler)]() -> asio::awaitable<void> {
        // An empty handler is allowed: event lines are then dropped.
        s->eventHandler = handler;
        co_return;
    });
}

asio::awaitable<void> SocketClient::disconnect() {
    return state_->onStrand([s = state_]() -> asio::awaitable<void> {
        // Without a connection nothing is queued or waiting, so only the generation moves on.
        s->disconnectNow();
        co_return;
    });
}

}  // namespace norv
