#include "NorvSyncLib/daemon/SignalActions.hpp"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <signal.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <system_error>

#include <cerrno>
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

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int openStopSignalDescriptor() {
    const sigset_t set = stopSignalSet();
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

}  // namespace

// A signalfd rather than a handler: no thread is interrupted, and no sanitizer runtime can hold a
// signal back for a thread that then sleeps for good.
struct SignalActions::Impl {
    explicit Impl(std::function<void()> stop) : stop(std::move(stop)) {}
    std::function<void()> stop;
    asio::io_context mainLoop;
    asio::posix::stream_descriptor stopSignals{mainLoop, openStopSignalDescriptor()};
    signalfd_siginfo received{};

    void awaitStopSignal() {
        stopSignals.async_read_some(asio::buffer(&received, sizeof received), [this](std::error_code error, size_t) {
            if (!error) stopAndExit(0);
            if (error == asio::error::would_block || error == asio::error::interrupted) awaitStopSignal();
        });
    }

    void stopAndExit(int status) {
        stop();
        exitProcess(status);
    }
};

void SignalActions::blockStopSignals() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalActions::SignalActions(std::function<void()> stop) : impl_(std::make_unique<Impl>(std::move(stop))) {
    blockStopSignals();  // in case the caller did not: the signalfd reads only blocked signals
    impl_->awaitStopSignal();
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
