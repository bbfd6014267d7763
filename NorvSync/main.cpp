// NorvSync: the per-user daemon. Composes the library: paths, server, signals, ready line, loop.

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/daemon/SignalActions.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
    // Log lines reach a pipe or a journal as they happen rather than when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    norv::DataPaths paths;
    try {
        paths = norv::DataPaths::fromEnvironment();
    } catch (const std::exception& error) {
        norv::logError(std::string("Failed to start socket server: ") + error.what());
        return 1;
    }

    norv::SocketServer server(paths.socketPath);
    try {
        if (!server.start(5.0)) {
            norv::logError("Socket server failed to become ready within timeout");
            return 1;
        }
    } catch (const std::exception& error) {
        norv::logError(std::string("Failed to start socket server: ") + error.what());
        return 1;
    }

    norv::SignalActions signalActions(server);
    norv::logLine("Ready (pid: " + std::to_string(::getpid()) + ")");
    std::fflush(stdout);
    signalActions.runMainLoop();
    return 0;
}
