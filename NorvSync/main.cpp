// NorvSync: the per-user daemon. Composes the library: paths, store, server, signals, ready line,
// remote changes, main loop. Any start-up failure is one line on standard error and status 1.

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/daemon/RemoteChange.hpp"
#include "NorvSyncLib/daemon/RequestRunner.hpp"
#include "NorvSyncLib/daemon/SignalActions.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

int failStart(const char* prefix, const std::exception& error) {
    norv::logError(std::string(prefix) + error.what());
    return 1;
}

}  // namespace

int main() {
    // Log lines reach a pipe or a journal as they happen rather than when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    norv::DataPaths paths;
    try {
        paths = norv::DataPaths::fromEnvironment();
    } catch (const std::exception& error) {
        return failStart("Failed to create ModelContainer: ", error);
    }

    // A Linux executable has no bundle identifier, so there is never a cloud mirror.
    norv::logLine("Warning: no bundle identifier \u2014 CloudKit sync disabled (macOS 14 CLI limitation)");
    std::unique_ptr<norv::DataStore> store;
    try {
        norv::createPrivateDirectories(paths.dataDirectory);
        store = std::make_unique<norv::DataStore>(paths.storePath);
    } catch (const std::exception& error) {
        return failStart("Failed to create ModelContainer: ", error);
    }

    norv::SocketServer server(paths.socketPath);
    norv::RequestRunner requests(*store, server.requestExecutor());
    server.onRequest = requests.handler();
    try {
        if (!server.start(5.0)) {
            norv::logError("Socket server failed to become ready within timeout");
            return 1;
        }
    } catch (const std::exception& error) {
        return failStart("Failed to start socket server: ", error);
    }

    norv::SignalActions signalActions(server);
    norv::logLine("Ready (pid: " + std::to_string(::getpid()) + ")");
    std::fflush(stdout);
    store->watchRemoteChanges([&server] { norv::announceRemoteChange(server); });
    signalActions.runMainLoop();
    return 0;
}
