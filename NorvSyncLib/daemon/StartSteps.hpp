#pragma once
// The daemon's pieces (daemon/): its paths, its start, its instance lock, its signals, the
// request runner, the change feed and the daily backups; it composes the rooms below.
//
// This header: the daemon's start, step by step. Each step logs what a person should know and fails with a
// StartFailure, whose line the daemon prints on standard error before it exits with status 1.
// Called in this order from the main thread.

#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/daemon/InstanceLock.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace norv {

class DailyBackups;
class DataStore;
class Mirror;
class SocketServer;
struct MirrorConfig;

class StartFailure : public std::runtime_error {
public:
    // `prefix` says which part failed ("Failed to start socket server: "); it may be empty.
    StartFailure(std::string prefix, const std::string& reason)
        : std::runtime_error(reason), prefix_(std::move(prefix)) {}
    std::string line() const { return prefix_ + what(); }

private:
    std::string prefix_;
};

// Runs `step`; any failure of it becomes a StartFailure with `prefix`.
template <class Step>
auto startStep(const char* prefix, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const StartFailure&) {
        throw;
    } catch (const std::exception& error) {
        throw StartFailure(prefix, error.what());
    }
}

// Before any thread starts: the time zone pinned, stop signals blocked for every thread, log
// lines flushed as they are written, a lost log reader harmless, the open-file limit raised,
// SQLite's memory kept per thread.
void prepareProcess();
DataPaths findDataPaths();
// The mirror's settings, if any; logs whether changes are mirrored.
std::optional<MirrorConfig> readMirrorSettings(const DataPaths& paths);
// Creates the data directory (owner-only) and refuses one that others could write to.
void prepareDataDirectory(const DataPaths& paths);
// Before the store or the socket path is touched: a second daemon stops here.
InstanceLock lockDataDirectory(const DataPaths& paths);
// Opens the store; warns when it can only be read or is a copy of another device's.
std::unique_ptr<DataStore> openStore(const DataPaths& paths);
// The mirror when configured; otherwise the store forgets any server it was mirrored through.
std::unique_ptr<Mirror> startMirror(const std::optional<MirrorConfig>& settings, DataStore& store);
// The daily copies of the store when the settings ask for them (see DailyBackups.hpp).
std::unique_ptr<DailyBackups> startDailyBackups(const DataPaths& paths, DataStore& store);
// Starts the server and waits for its listener to be ready.
void startServing(SocketServer& server, double timeoutSeconds);

}  // namespace norv
