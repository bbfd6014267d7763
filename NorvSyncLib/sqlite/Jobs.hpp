#pragma once
// The four ways a body `result(sqlite::Database&)` runs on the engine, each answered through the
// caller's completion handler (or awaited): at the end of the caller's turn of its loop with that
// turn's other point reads (PointReadTurns), on a reader thread of a pool, in the writer's next
// batch (GroupCommitWriter), and in the writer's next batch from a thread that is no executor's,
// which waits. A body's exception reaches its caller; the handler runs on its associated executor.
// Knows no record: the store's operations are the bodies.

#include "NorvSyncLib/sqlite/GroupCommitWriter.hpp"
#include "NorvSyncLib/sqlite/PointReadTurns.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <vector>

namespace norv {

// The outcome of a body: its value, or nothing for a void body.
template <class Body>
using BodyResult = decltype(std::declval<Body&>()(std::declval<sqlite::Database&>()));

// The completion signature of an operation whose body returns Result.
template <class Result>
struct CompletionOf {
    using type = void(std::exception_ptr, Result);
};
template <>
struct CompletionOf<void> {
    using type = void(std::exception_ptr);
};

// What a body ended with, handed to the caller's completion handler.
template <class Result>
struct Outcome {
    std::exception_ptr failure;
    Result result{};
    template <class Body>
    void run(Body& body, sqlite::Database& db) {
        result = body(db);
    }
    template <class Handler>
    void deliverTo(Handler handler) {
        std::move(handler)(std::move(failure), std::move(result));
    }
};
template <>
struct Outcome<void> {
    std::exception_ptr failure;
    template <class Body>
    void run(Body& body, sqlite::Database& db) {
        body(db);
    }
    template <class Handler>
    void deliverTo(Handler handler) {
        std::move(handler)(std::move(failure));
    }
};

// A write whose body returns Result, answered through an Asio completion handler.
template <class Body, class Handler>
class TypedWriteJob final : public WriteJob {
public:
    using Result = BodyResult<Body>;
    TypedWriteJob(size_t bytes, Body body, Handler handler)
        : WriteJob(bytes), body_(std::move(body)), handler_(std::move(handler)) {}

    void run(sqlite::Database& db) override { outcome_.run(body_, db); }
    void deliver() override {
        outcome_.failure = std::move(failure_);
        outcome_.deliverTo(std::move(handler_));
    }
    asio::any_io_executor executor() const override {
        return asio::get_associated_executor(handler_, asio::any_io_executor(asio::system_executor()));
    }

private:
    Body body_;
    Handler handler_;
    Outcome<Result> outcome_;
};

// A point read waiting for its turn, with the caller's completion handler.
template <class Body, class Handler>
class TypedPointRead final : public PointRead {
public:
    TypedPointRead(Body body, Handler handler) : body_(std::move(body)), handler_(std::move(handler)) {}
    void run(sqlite::Database& db) noexcept override {
        try {
            outcome_.run(body_, db);
        } catch (...) {
            outcome_.failure = std::current_exception();
        }
    }
    void fail(std::exception_ptr failure) noexcept override { outcome_.failure = std::move(failure); }
    void deliver() override { outcome_.deliverTo(std::move(handler_)); }
    asio::any_io_executor executor() const override { return asio::get_associated_executor(handler_); }

private:
    Body body_;
    Handler handler_;
    Outcome<BodyResult<Body>> outcome_;
};

// A write queued by a thread that is not an Asio executor's: it waits.
class WaitedWriteJob final : public WriteJob {
public:
    explicit WaitedWriteJob(std::function<void(sqlite::Database&)> body) : WriteJob(64), body_(std::move(body)) {}
    std::future<void> done() { return done_.get_future(); }
    void run(sqlite::Database& db) override { body_(db); }
    void deliver() override {
        if (failure_) {
            done_.set_exception(failure_);
        } else {
            done_.set_value();
        }
    }
    asio::any_io_executor executor() const override { return asio::system_executor(); }

private:
    std::function<void(sqlite::Database&)> body_;
    std::promise<void> done_;
};

// Runs body(db) at the end of the caller's turn, answered through `handler(failure, result)`.
template <class Body, class Handler>
void readInTurnThen(PointReadTurns& turns, Body body, Handler handler) {
    turns.add(std::make_unique<TypedPointRead<Body, Handler>>(std::move(body), std::move(handler)));
}

// The same, awaited.
template <class Body>
auto readInTurn(PointReadTurns& turns, Body body) {
    using Result = BodyResult<Body>;
    return asio::async_initiate<decltype(asio::use_awaitable), typename CompletionOf<Result>::type>(
        [&turns, body = std::move(body)](auto handler) mutable { readInTurnThen(turns, std::move(body), std::move(handler)); },
        asio::use_awaitable);
}

// Runs body(db) on one of `threads`, on a connection of `readers`; the caller resumes on its own
// executor. Both must outlive the read.
template <class Body>
auto readLong(asio::thread_pool& threads, ReadConnections& readers, Body body) {
    using Result = BodyResult<Body>;
    return asio::async_initiate<decltype(asio::use_awaitable), typename CompletionOf<Result>::type>(
        [&threads, &readers, body = std::move(body)](auto handler) mutable {
            asio::post(threads, [&readers, body = std::move(body), handler = std::move(handler)]() mutable {
                Outcome<Result> outcome;
                try {
                    auto db = readers.borrow();
                    outcome.run(body, *db);
                } catch (...) {
                    outcome.failure = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    outcome.deliverTo(std::move(handler));
                });
            });
        },
        asio::use_awaitable);
}

// Queues body(db) for the writer's next batch; the caller resumes on its own executor once the
// batch is committed. `bytes` is about how much the write carries.
template <class Body>
auto write(GroupCommitWriter& writer, size_t bytes, Body body) {
    using Signature = typename CompletionOf<BodyResult<Body>>::type;
    return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [&writer, bytes, body = std::move(body)](auto handler) mutable {
            using Job = TypedWriteJob<Body, decltype(handler)>;
            writer.write(std::make_unique<Job>(bytes, std::move(body), std::move(handler)));
        },
        asio::use_awaitable);
}

// Queues body(db) for the writer's next batch and waits until the batch is committed; throws
// what the body or the commit threw.
inline void writeAndWait(GroupCommitWriter& writer, std::function<void(sqlite::Database&)> body) {
    auto job = std::make_unique<WaitedWriteJob>(std::move(body));
    auto done = job->done();
    writer.write(std::move(job));
    done.get();
}

// Queues each body as a write of its own, all together, and waits until every one is committed
// or failed; throws the first failure.
inline void writeAllAndWait(GroupCommitWriter& writer, std::vector<std::function<void(sqlite::Database&)>> bodies) {
    std::vector<std::unique_ptr<WriteJob>> jobs;
    std::vector<std::future<void>> done;
    for (auto& body : bodies) {
        auto job = std::make_unique<WaitedWriteJob>(std::move(body));
        done.push_back(job->done());
        jobs.push_back(std::move(job));
    }
    writer.write(std::move(jobs));
    std::exception_ptr failure;
    for (auto& one : done) {
        try {
            one.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace norv
