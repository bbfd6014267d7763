#pragma once
// The daemon's signal actions and its main loop. Constructing SignalActions installs them:
// SIGTERM and SIGINT stop the server (socket file removed) and end the process with status 0;
// SIGTRAP and SIGSEGV write their fixed line to standard error with async-signal-safe calls only
// and end the process with status 0, leaving the server and its socket file as they are.
// Used from the main thread only.

#include <memory>

namespace norv {

class SocketServer;

class SignalActions {
public:
    explicit SignalActions(SocketServer& server);
    ~SignalActions();
    SignalActions(const SignalActions&) = delete;
    SignalActions& operator=(const SignalActions&) = delete;

    // Runs the main loop on the calling thread; returns only if the loop runs out of work.
    void runMainLoop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norv
