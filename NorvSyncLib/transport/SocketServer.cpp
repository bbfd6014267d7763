#include "NorvSyncLib/transport/SocketServer.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/common/ProcessorDemand.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/Listener.hpp"
#include "NorvSyncLib/transport/SocketPath.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace norv {
namespace {

// The shortest decimal form of a double that always shows a fraction digit ("5.0", "0.25").
std::string formatSeconds(double seconds) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// After handling work the loop watches for more for this long (polling without blocking) before it
// sleeps in the reactor: a client that sends one request after another sends the next within tens
// of microseconds of its answer, and a sleeping thread takes about as long again to wake.
constexpr std::chrono::microseconds kWatchAfterWork{50};

// Runs the loop until it stops, watching after work while no other thread of the daemon wants a
// processor (with one processor only, never): at one client sending one request at a time, a
// ping took 46-50 us there and back and now takes 18-20 us.
void runWatchingBriefly(asio::io_context& io) {
    if (!anotherProcessorAllowed()) {
        io.run();
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto lastWork = Clock::now();
    while (!io.stopped()) {
        if (io.poll() > 0) {
            lastWork = Clock::now();
        } else if (Clock::now() - lastWork >= kWatchAfterWork || !ProcessorDemand::none()) {
            if (io.run_one() == 0) break;
            lastWork = Clock::now();
        }
    }
}

}  // namespace

struct SocketServer::Impl {
    // One thread runs it: the listener, every connection, and the request handlers. Reply
    // handles hold it weakly, so that it expires with the server.
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
    RequestHandler handler;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>(*io, io, handler);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::thread thread;

    void runThread() {
        keepRunning.emplace(io->get_executor());
        thread = std::thread([this] {
            ReplyHandle::markServingThread(io.get());
            runWatchingBriefly(*io);
            ReplyHandle::markServingThread(nullptr);
        });
    }

    // Runs `closing` on the server's thread, then lets it finish the handlers that the closing
    // aborted and end; waits for it. Afterwards no handler holds the server any more.
    void finishThread(bool logging) {
        if (!thread.joinable()) return;
        asio::post(*io, [this, logging] {
            listener->closeEverything(logging);
            keepRunning.reset();
        });
        thread.join();
    }
};

SocketServer::SocketServer(std::string socketPath)
    : socketPath_(std::move(socketPath)), impl_(std::make_unique<Impl>()) {}

SocketServer::~SocketServer() { impl_->finishThread(false); }

bool SocketServer::start(double timeoutSeconds) {
    if (!onRequest) throw std::logic_error("the socket server has no request handler");
    if (handedSocket_) {
        impl_->listener->adopt(std::exchange(*handedSocket_, -1));
    } else {
        prepareSocketPath(socketPath_);
        impl_->listener->adopt(bindOwnerOnly(socketPath_));
        ::chmod(socketPath_.c_str(), 0600);
        boundSocket_ = identityOf(socketPath_);
    }
    impl_->handler = onRequest;
    impl_->runThread();

    // Shared with the listen step, which may still run after a timed-out wait has returned.
    auto ready = std::make_shared<std::promise<bool>>();
    auto readiness = ready->get_future();
    asio::post(*impl_->io, [impl = impl_.get(), path = socketPath_, ready] {
        ready->set_value(impl->listener->listen(path));
    });
    if (readiness.wait_for(std::chrono::duration<double>(timeoutSeconds)) != std::future_status::ready) {
        logLine("Listener timed out waiting for .ready state after " + formatSeconds(timeoutSeconds) + "s");
        return false;
    }
    return readiness.get();
}

void SocketServer::stop() {
    impl_->finishThread(true);
    // Another daemon may have put its own socket at the path since (after this one's was removed).
    if (boundSocket_) removeIfStill(socketPath_, *boundSocket_);
    logLine("Stopped");
}

void SocketServer::broadcast(const Response& response) {
    auto line = encodeLine(response);
    if (!line) return;
    // A raw pointer: a handler queued on the server's own io_context never outlives the server's
    // thread, while a shared one would keep a stopped server alive through its own queue.
    asio::post(*impl_->io, [listener = impl_->listener.get(), line = std::move(*line)] { listener->broadcastLine(line); });
}

asio::any_io_executor SocketServer::requestExecutor() { return impl_->io->get_executor(); }

}  // namespace norv
