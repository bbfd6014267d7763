// NorvSync: the per-user daemon. Composes the library: paths, the instance lock, store, mirror,
// server, signals, ready line, remote changes, main loop. Any start-up failure is one line on
// standard error and status 1.

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/daemon/DailyBackups.hpp"
#include "NorvSyncLib/daemon/ChangeFeed.hpp"
#include "NorvSyncLib/daemon/RemoteChange.hpp"
#include "NorvSyncLib/daemon/RequestRunner.hpp"
#include "NorvSyncLib/daemon/SignalActions.hpp"
#include "NorvSyncLib/daemon/StartSteps.hpp"
#include "NorvSyncLib/mirror/Mirror.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"
#include "ServiceManager.hpp"

#include <unistd.h>

#include <cstdio>

namespace {

// Under socket activation the service manager made the socket and keeps its file.
std::optional<norv::HandedSocket> handedSocket() {
    return norv::startStep("Failed to start socket server: ", [] { return norv::takeHandedSocket(); });
}

// Declared in the order they must start; each outlives what is declared after it, so that the
// server stops before the request runner, the mirror and the store that it calls.
int runDaemon() {
    const norv::DataPaths paths = norv::findDataPaths();
    const auto mirrorSettings = norv::readMirrorSettings(paths);
    norv::prepareDataDirectory(paths);
    const norv::InstanceLock instanceLock = norv::lockDataDirectory(paths);
    const auto store = norv::openStore(paths);
    const auto mirror = norv::startMirror(mirrorSettings, *store);
    const auto dailyBackups = norv::startDailyBackups(paths, *store);
    const auto handed = handedSocket();
    std::optional<norv::ChangeFeed> feed;
    std::optional<norv::RequestRunner> requests;
    norv::SocketServer server(handed ? handed->path : paths.socketPath);
    if (handed) server.useListeningSocket(handed->fd);
    feed.emplace(*store, server.requestExecutor());
    store->watchChanges([&feed](std::int64_t upTo) { feed->changed(upTo); });
    requests.emplace(*store, server.requestExecutor(), [&mirror] {
        return mirror ? mirror->status() : norv::Response::MirrorPayload{};
    }, &*feed);
    server.onRequest = requests->handler();
    // In place before the socket exists, so that a stop signal never leaves it behind.
    norv::SignalActions signalActions([&] {
        norv::notifyServiceManager("STOPPING=1");
        server.stop();
        if (mirror) mirror->stop();
        store->stopWork();
    });
    norv::startServing(server, 5.0);
    norv::logLine("Ready (pid: " + std::to_string(::getpid()) + ")");
    std::fflush(stdout);
    norv::notifyServiceManager("READY=1");
    store->watchRemoteChanges([&server] { norv::announceRemoteChange(server); },
                              [&signalActions, path = paths.storePath] {
                                  norv::logLine("Store file removed or replaced: " + path + "; stopping");
                                  signalActions.requestStop(1);
                              });
    signalActions.runMainLoop();
    return 0;
}

}  // namespace

int main() {
    norv::prepareProcess();
    try {
        return runDaemon();
    } catch (const norv::StartFailure& failure) {
        norv::logError(failure.line());
        return 1;
    }
}
