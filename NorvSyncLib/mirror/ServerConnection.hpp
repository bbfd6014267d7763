#pragma once
// Connections to the mirror's server that never hold a stop up: connecting polls the server's
// socket beside a stop descriptor and gives up after a while, and raising the stop cuts the
// socket of the connection in use, so that a call waiting on a dead network ends at once.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"

#include <libpq-fe.h>

#include <chrono>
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

// The first line of an error text, for log lines and the mirror's state.
std::string firstLineOf(const std::string& text);

// Keeps a failure in `state` (guarded by `mutex`) and logs "WHAT failed: ..." once per outage.
void recordFailure(LinkState& state, std::mutex& mutex, const MirrorLog& log, const char* what,
                   const std::exception& error);

}  // namespace norv
