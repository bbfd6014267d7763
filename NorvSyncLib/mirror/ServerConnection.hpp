#pragma once
// Connections to the mirror's server that never hold a stop up: connecting polls the server's
// socket beside a stop descriptor and gives up after a while, and raising the stop cuts the
// socket of the connection in use, so that a call waiting on a dead network ends at once. The
// pusher and the puller each hold one such link.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace norv {

using PgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

class MirrorStop {
public:
    MirrorStop();
    ~MirrorStop();
    MirrorStop(const MirrorStop&) = delete;
    MirrorStop& operator=(const MirrorStop&) = delete;

    // Any thread: from now on fd() is readable and the attached connection's socket is shut.
    void raise();
    bool raised() const;
    int fd() const { return fd_; }

    // The connection that raise() cuts; detach it before closing it.
    void attach(PGconn* connection);
    void detach();

private:
    int fd_;
    mutable std::mutex mutex_;
    bool raised_ = false;
    PGconn* attached_ = nullptr;
};

// Connects (libpq's own settings and password sources apply; the string's own values win over
// our defaults of short keep-alives) and prepares the server schema. Throws std::runtime_error
// with libpq's or the server's first line, which never holds a password, when it fails, takes
// longer than `timeout`, or the stop is raised.
PgConnection connectToServer(const MirrorConfig& config, MirrorStop& stop,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What the pusher and the puller each keep of their link to the server: the configuration, the
// connection in use with the stop that cuts it, and the state shown to users.
class ServerLink {
public:
    LinkState state() const;

protected:
    // `what` names the side in log lines ("Mirror push").
    ServerLink(MirrorConfig config, MirrorLog log, MirrorPauses pauses, const char* what);

    void markConnected();
    void markSucceeded();  // now; clears the last error and what it waited for
    void markWaiting(std::string what);
    // Drops the connection and, unless stopping, keeps the failure in the state, logged once per
    // outage.
    void fail(const std::exception& error);
    void disconnect();

    MirrorConfig config_;
    MirrorLog log_;
    MirrorPauses pauses_;
    MirrorStop stop_;
    PgConnection server_{nullptr, &PQfinish};

private:
    const char* what_;
    mutable std::mutex stateMutex_;
    LinkState state_;
};

}  // namespace norv
