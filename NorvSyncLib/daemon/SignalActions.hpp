#pragma once
// The daemon's signal actions and its main loop. Constructing SignalActions installs them:
// SIGTERM and SIGINT (blocked in every thread by blockStopSignals(), read from a signalfd) run
// the stop action on the main loop and end the process with status 0;
// SIGTRAP and SIGSEGV write their fixed line to standard error with async-signal-safe calls only
// and end the process with status 0, leaving the server and its socket file as they are.
// Used from the main thread only, except requestStop().

#include <functional>
#include <memory>

namespace norv {

class SignalActions {
public:
    // Call first in main(), before any thread exists: threads inherit the mask, so a stop signal
    // is never handled on an arbitrary thread but stays pending until the main loop reads it.
    static void blockStopSignals();

    // `stop` closes what the daemon serves (the server, its socket file, the store's work); the
    // process ends right after it. Signals that arrive before runMainLoop() wait for it.
    explicit SignalActions(std::function<void()> stop);
    ~SignalActions();
    SignalActions(const SignalActions&) = delete;
    SignalActions& operator=(const SignalActions&) = delete;

    // Runs the main loop on the calling thread; returns only if the loop runs out of work.
    void runMainLoop();

    // From any thread: the main loop runs the stop action and ends the process with `status`.
    void requestStop(int status);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
