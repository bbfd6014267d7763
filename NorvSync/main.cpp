// NorvSync: the per-user daemon. Composes the library: paths, the instance lock, store, server,
// signals, ready line, remote changes, main loop. Any start-up failure is one line on standard
// error and status 1.

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/daemon/InstanceLock.hpp"
#include "NorvSyncLib/daemon/RemoteChange.hpp"
#include "NorvSyncLib/daemon/RequestRunner.hpp"
#include "NorvSyncLib/daemon/SignalActions.hpp"
#include "NorvSyncLib/daemon/StartChecks.hpp"
#include "NorvSyncLib/mirror/Mirror.hpp"
#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"
#include "ServiceManager.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

int failStart(const char* prefix, const std::exception& error) {
    norv::logError(std::string(prefix) + error.what());
    return 1;
}

}  // namespace

int main() {
    // Without TZ, glibc's mktime reloads the zone on every call, freeing and copying its name under
    // a lock of its own; naming the same zone file it would read makes that a no-op. Before any
    // thread starts, as setenv must be.
    if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
    norv::SignalActions::blockStopSignals();
    // Log lines reach a pipe or a journal as they happen rather than when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A log reader that goes away must not take the daemon with it: the lost lines are dropped.
    ::signal(SIGPIPE, SIG_IGN);
    norv::raiseOpenFileLimit();

    norv::DataPaths paths;
    try {
        paths = norv::DataPaths::fromEnvironment();
    } catch (const std::exception& error) {
        return failStart("Failed to create ModelContainer: ", error);
    }

    // The platform's cloud mirror does not exist here; a PostgreSQL mirror may be configured.
    std::optional<norv::MirrorConfig> mirror;
    try {
        mirror = norv::loadMirrorConfig(paths.dataDirectory);
    } catch (const std::exception& error) {
        norv::logError("Refusing to start: " + std::string(error.what()));
        return 1;
    }
    if (mirror) {
        norv::logLine("Mirrors changes through PostgreSQL (" + mirror->description() + ")");
    } else {
        norv::logLine("Warning: no bundle identifier \u2014 CloudKit sync disabled (macOS 14 CLI limitation)");
    }
    try {
        norv::createPrivateDirectories(paths.dataDirectory);
    } catch (const std::exception& error) {
        return failStart("Failed to create ModelContainer: ", error);
    }
    if (auto problem = norv::dataDirectoryProblem(paths.dataDirectory)) {
        norv::logError("Refusing to start: " + *problem);
        return 1;
    }
    // Before the store or the socket path is touched: a second daemon stops here.
    std::optional<norv::InstanceLock> instanceLock;
    try {
        instanceLock.emplace(paths.dataDirectory);
    } catch (const std::exception& error) {
        return failStart("Failed to start socket server: ", error);
    }

    std::unique_ptr<norv::DataStore> store;
    try {
        store = std::make_unique<norv::DataStore>(paths.storePath);
    } catch (const std::exception& error) {
        return failStart("Failed to create ModelContainer: ", error);
    }
    if (store->isReadOnly()) {
        norv::logLine("Warning: the store file " + paths.storePath + " can only be read; every write will fail");
    }
    if (store->tookNewDeviceId()) {
        norv::logLine("The store file is a copy of another (copied, moved or restored): it takes a device id of its own");
    }
    // After the store, so that it stops (and is gone) before the store does.
    std::unique_ptr<norv::Mirror> mirroring;
    if (mirror) {
        mirroring = std::make_unique<norv::Mirror>(*mirror, store->mirrorLedger(),
                                                   [](const std::string& line) { norv::logLine(line); });
    } else {
        store->forgetMirror();
    }

    // Under socket activation the service manager made the socket and keeps its file.
    std::optional<norv::HandedSocket> handedSocket;
    try {
        handedSocket = norv::takeHandedSocket();
    } catch (const std::exception& error) {
        return failStart("Failed to start socket server: ", error);
    }
    norv::SocketServer server(handedSocket ? handedSocket->path : paths.socketPath);
    if (handedSocket) server.useListeningSocket(handedSocket->fd);
    norv::RequestRunner requests(*store, server.requestExecutor(), [&mirroring] {
        return mirroring ? mirroring->status() : norv::Response::MirrorPayload{};
    });
    server.onRequest = requests.handler();
    // In place before the socket exists, so that a stop signal never leaves it behind.
    norv::SignalActions signalActions([&] {
        norv::notifyServiceManager("STOPPING=1");
        server.stop();
        if (mirroring) mirroring->stop();
        store->stopWork();
    });
    try {
        if (!server.start(5.0)) {
            norv::logError("Socket server failed to become ready within timeout");
            return 1;
        }
    } catch (const std::exception& error) {
        return failStart("Failed to start socket server: ", error);
    }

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
