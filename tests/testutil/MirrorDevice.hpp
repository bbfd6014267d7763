#pragma once
// One device of a mirrored set: a HOME with a password file for libpq, and the real daemon
// mirroring through a test's PostgreSQL cluster, with a client on its socket. Plus what the
// mirror's daemon tests compare: every record a device or the server holds.

#include "NorvSyncLib/protocol/Messages.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/PostgresCluster.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/TempHome.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace norv::test {

// uuid -> the record as the protocol writes it.
using RecordMap = std::map<std::string, std::string>;

class MirrorDevice {
public:
    // `environment` adds to (or replaces) the mirror's settings: NORV_MIRROR, PGPASSFILE and
    // NORV_MIRROR_VERIFY (short, so that tests see verification).
    explicit MirrorDevice(const PostgresCluster& cluster, std::map<std::string, std::string> environment = {},
                          const std::string& password = "secret");

    void start();                   // and wait until ready
    void kill();                    // SIGKILL
    void stop();                    // SIGTERM, waiting for the exit
    bool running() const { return daemon_ != nullptr; }

    // One request, answered: the answer line (events that come first are passed over).
    std::string call(const Request& request);
    std::string call(const std::string& method, Request::Params params = {});
    // True when the daemon answered ok.
    bool upsert(const TransactionDTO& record);
    bool remove(const std::string& uuid);
    bool upsertSession(const SessionDTO& session);
    RecordMap sessions();  // sessions.list, each with its steps
    std::string get(const std::string& uuid);  // the answer after its id
    Response::MirrorPayload mirrorState();
    std::vector<ConflictDTO> conflicts();  // mirror.conflicts
    RecordMap records();

    DaemonProcess& daemon() { return *daemon_; }
    const TempHome& home() const { return home_; }
    std::map<std::string, std::string>& environment() { return environment_; }

private:
    TempHome home_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::unique_ptr<RawClient> client_;
    std::int64_t lastId_ = 0;
};

// Whether the device's transaction `uuid` has that description; whether a note of its parked
// changes says `words`.
bool holds(MirrorDevice& device, const std::string& uuid, const std::string& desc);
bool isParked(MirrorDevice& device, const std::string& words);
// The stamp a store file holds for a transaction ("" when none).
std::string stampInStore(const std::string& path, const std::string& uuid);

// The settings that run a daemon with its wall clock moved by `offset` ("+365d", "-2h") through
// libfaketime (its monotonic clock left alone), beside the address sanitizer too; nothing where
// libfaketime cannot load (not installed, or beside ThreadSanitizer).
std::optional<std::map<std::string, std::string>> clockMovedBy(const std::string& offset);

// The live (not deleted) transactions the server holds, re-encoded as a device lists them.
RecordMap serverRecords(const PostgresCluster& cluster, const std::string& schema = "norvsync");

// The live sessions the server holds, each with the live steps that name it in the order a
// device lists them (by orderIndex), re-encoded as a device lists them.
RecordMap serverSessions(const PostgresCluster& cluster);

// The body the server holds for a record, as it stands ("" when it holds none).
std::string serverBody(const PostgresCluster& cluster, const std::string& kind, const std::string& key);

// The first value of the first row a query answers ("(none)" for no row).
std::string serverValue(const PostgresCluster& cluster, const std::string& sql);

// Runs SQL on the cluster's database; a failure fails the test.
void runOnServer(const PostgresCluster& cluster, const std::string& sql);

// A transaction with a given description, for mirror tests.
TransactionDTO mirrorRecord(const std::string& uuid, const std::string& desc);

}  // namespace norv::test
