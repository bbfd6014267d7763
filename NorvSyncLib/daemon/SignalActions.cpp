#include "NorvSyncLib/daemon/SignalActions.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace norv {
namespace {

constexpr char kTrapLine[] = "[NorvSync] CloudKit initialization failed (SIGTRAP) \u2014 exiting cleanly\n";
constexpr char kSegvLine[] = "[NorvSync] Fatal signal (SIGSEGV) \u2014 exiting cleanly\n";

template <size_t N>
void writeAndExit(const char (&line)[N]) {
    ssize_t ignored = ::write(STDERR_FILENO, line, N - 1);
    (void)ignored;
    ::_exit(0);
}

void onTrap(int) { writeAndExit(kTrapLine); }
void onSegv(int) { writeAndExit(kSegvLine); }

void installFatalAction(int signal, void (*action)(int)) {
    struct sigaction setting {};
    setting.sa_handler = action;
    sigemptyset(&setting.sa_mask);
    ::sigaction(signal, &setting, nullptr);
}

// Ends the process without running static destructors while other threads still use them; the
// store has committed every acknowledged write already.
[[noreturn]] void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace

struct SignalActions::Impl {
    explicit Impl(std::function<void()> stop) : stop(std::move(stop)) {}
    std::function<void()> stop;
    asio::io_context mainLoop;
    asio::signal_set stopSignals{mainLoop, SIGTERM, SIGINT};

    void stopAndExit(int status) {
        stop();
        exitProcess(status);
    }
};

SignalActions::SignalActions(std::function<void()> stop) : impl_(std::make_unique<Impl>(std::move(stop))) {
    impl_->stopSignals.async_wait([impl = impl_.get()](std::error_code error, int) {
        if (!error) impl->stopAndExit(0);
    });
    installFatalAction(SIGTRAP, onTrap);
    installFatalAction(SIGSEGV, onSegv);
}

SignalActions::~SignalActions() = default;

void SignalActions::requestStop(int status) {
    asio::post(impl_->mainLoop, [impl = impl_.get(), status] { impl->stopAndExit(status); });
}

void SignalActions::runMainLoop() {
    auto keepRunning = asio::make_work_guard(impl_->mainLoop);
    impl_->mainLoop.run();
}

}  // namespace norv
