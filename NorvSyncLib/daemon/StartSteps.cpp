#include "NorvSyncLib/daemon/StartSteps.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/daemon/DailyBackups.hpp"
#include "NorvSyncLib/daemon/SignalActions.hpp"
#include "NorvSyncLib/daemon/StartChecks.hpp"
#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"
#include "NorvSyncLib/mirror/Mirror.hpp"
#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/sqlite/SqliteMemory.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace norv {
namespace {

constexpr const char* kStoreFailed = "Failed to create ModelContainer: ";
constexpr const char* kServerFailed = "Failed to start socket server: ";
constexpr const char* kRefused = "Refusing to start: ";

}  // namespace

void prepareProcess() {
    // Without TZ, glibc's mktime reloads the zone on every call, freeing and copying its name under
    // a lock of its own; naming the same zone file it would read makes that a no-op. Before any
    // thread starts, as setenv must be.
    if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
    SignalActions::blockStopSignals();
    // Log lines reach a pipe or a journal as they happen rather than when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A log reader that goes away must not take the daemon with it: the lost lines are dropped.
    ::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    sqlite::useThreadCachedMemory();
}

DataPaths findDataPaths() {
    return startStep(kStoreFailed, [] { return DataPaths::fromEnvironment(); });
}

std::optional<MirrorConfig> readMirrorSettings(const DataPaths& paths) {
    auto settings = startStep(kRefused, [&] { return loadMirrorConfig(paths.mirrorConfigPath); });
    if (settings) {
        logLine("Mirrors changes through PostgreSQL (" + settings->description() + ")");
    } else {
        // The platform's cloud mirror does not exist here.
        logLine("Warning: no bundle identifier \u2014 CloudKit sync disabled (macOS 14 CLI limitation)");
    }
    return settings;
}

void prepareDataDirectory(const DataPaths& paths) {
    startStep(kStoreFailed, [&] { createPrivateDirectories(paths.dataDirectory); });
    if (auto problem = dataDirectoryProblem(paths.dataDirectory)) throw StartFailure(kRefused, *problem);
}

InstanceLock lockDataDirectory(const DataPaths& paths) {
    return startStep(kServerFailed, [&] { return InstanceLock(paths); });
}

std::unique_ptr<DataStore> openStore(const DataPaths& paths) {
    auto store = startStep(kStoreFailed, [&] { return std::make_unique<DataStore>(paths.storePath, std::make_unique<QueryEngine>()); });
    if (store->isReadOnly()) {
        logLine("Warning: the store file " + paths.storePath + " can only be read; every write will fail");
    }
    if (store->tookNewDeviceId()) {
        logLine("The store file is a copy of another (copied, moved or restored): it takes a device id of its own");
    }
    if (const char* seconds = std::getenv("NORV_STREAM_PAUSE"); seconds && std::atoi(seconds) > 0) {
        store->setLongestStreamPause(std::chrono::seconds(std::atoi(seconds)));
    }
    return store;
}

std::unique_ptr<Mirror> startMirror(const std::optional<MirrorConfig>& settings, DataStore& store) {
    if (!settings) {
        store.forgetMirror();
        return nullptr;
    }
    auto ledger = std::make_shared<MirrorLedger>(store.mirrorPort());
    return std::make_unique<Mirror>(*settings, std::move(ledger), [](const std::string& line) { logLine(line); });
}

std::unique_ptr<DailyBackups> startDailyBackups(const DataPaths& paths, DataStore& store) {
    const auto settings = startStep(kRefused, [&] { return loadDaemonSettings(paths.settingsPath); });
    if (settings.dailyBackups == 0) return nullptr;
    logLine("Keeps " + std::to_string(settings.dailyBackups) + " daily backups in " + paths.backupDirectory);
    return std::make_unique<DailyBackups>(
        paths.backupDirectory, settings.dailyBackups, [&store](const std::string& path) { return store.backupNow(path); },
        [](const std::string& line) { logLine(line); });
}

void startServing(SocketServer& server, double timeoutSeconds) {
    if (!startStep(kServerFailed, [&] { return server.start(timeoutSeconds); })) {
        throw StartFailure("", "Socket server failed to become ready within timeout");
    }
}

}  // namespace norv
