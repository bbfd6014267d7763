// Devices that mirror through one PostgreSQL server, each a real daemon with a HOME of its own.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/NorvRun.hpp"
#include "testutil/PostgresCluster.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <memory>
#include <thread>

namespace norv {
namespace {

using test::DaemonProcess;
using test::RawClient;
using test::PostgresCluster;
using test::TempHome;
using namespace std::chrono_literals;
using test::eventually;

using Device = test::MirrorDevice;
using test::mirrorRecord;
using test::serverBody;

// Exercises replication end to end: a test writes through a daemon's socket, into its store file
// or straight into the server's table, then polls until the expected state shows up elsewhere.
// Arrival is asynchronous, so checks on another device wait with `eventually` or on an event line
// before they compare whole replies. The fixture owns the server, and tests stop and start it to
// cut devices off. Order matters throughout: a test first waits for the state it builds on, since
// a later check could otherwise pass or fail for the wrong reason.
std::string sessionOf(Device& device, const std::string& id) {
    const std::string line = device.call("sessions.get", {.uuid = id});
    // Drops everything up to the first comma, so replies compare without their leading id:
    // `{"id":7,"error":"Not found"}` becomes `"error":"Not found"}`. A reply without a comma comes
    // back whole, because npos + 1 wraps to 0.
    return line.substr(line.find(',') + 1);
}

// The SQL in AnotherProgramsWritesReachTheOtherDevice spells this key and the next out again as
// hex, and its expected events use their last three digits, so they have to change together.
const std::string kFirst = "00000001-0000-4000-8000-000000000001";
const std::string kSecond = "00000001-0000-4000-8000-000000000002";
const std::string kSessionId = "00000002-0000-4000-8000-000000000001";

// GoogleTest builds a new fixture for each test, so every test that runs gets a server of its own
// and no rows carry over from another.
class MirrorDaemons : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test dereferences a null
        // `cluster_`.
        if (!PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<PostgresCluster>();
    }
    // Devices are locals of the test bodies and are destroyed before this member, so the server
    // object outlives the daemons that use it.
    std::unique_ptr<PostgresCluster> cluster_;
};

// A record, a session with its steps and a deletion made on one device reach the other, which
// announces each arrival to its clients.
TEST_F(MirrorDaemons, RecordsSessionsAndDeletionsReachTheOtherDevice) {
    Device a(*cluster_), b(*cluster_);
    const auto& lines = a.daemon().outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[NorvSync] Mirrors changes through PostgreSQL (host " +
                                                        cluster_->socketDirectory() + ", database norv)"),
              lines.end());
    RawClient watcher(b.home().socketPath());
    ASSERT_TRUE(b.daemon().waitForOutput("[NorvSync] Client connected (2 total)"));

    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Bakery")));
    EXPECT_EQ(watcher.readLine(20s), "{\"event\":\"sync\"}");
    EXPECT_EQ(b.get(kFirst), a.get(kFirst));

    SessionDTO session = test::session(kSessionId, {test::step("00000003-0000-4000-8000-000000000001", 0),
                                                    test::step("00000003-0000-4000-8000-000000000002", 1)});
    ASSERT_NE(a.call("sessions.upsert", {.session = session}).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return sessionOf(b, kSessionId) == sessionOf(a, kSessionId); }))
        << sessionOf(b, kSessionId) << "\n" << sessionOf(a, kSessionId);
    EXPECT_NE(sessionOf(b, kSessionId).find("00000003-0000-4000-8000-000000000002"), std::string::npos);

    ASSERT_NE(a.call("delete", {.uuid = kFirst}).find("\"ok\":true"), std::string::npos);
    ASSERT_NE(a.call("sessions.delete", {.uuid = kSessionId}).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return b.get(kFirst) == "\"error\":\"Not found\"}"; })) << b.get(kFirst);
    ASSERT_TRUE(eventually([&] { return sessionOf(b, kSessionId) == "\"error\":\"Not found\"}"; }));
    EXPECT_TRUE(eventually([&] { return a.mirrorState().pending == 0; }));
    const auto state = a.mirrorState();
    EXPECT_TRUE(state.configured);
    EXPECT_EQ(state.connected, true);
    EXPECT_TRUE(state.lastPush && state.lastPull);
    EXPECT_FALSE(state.lastError);
    EXPECT_FALSE(state.waiting);
    EXPECT_EQ(state.inStep, true);  // verified when it connected
    const auto shown = test::runNorv(a.home().path(), {"--table", "status"});
    EXPECT_NE(shown.out.find(" ago, in step"), std::string::npos) << shown.out;
}

// Both devices change one record while cut off from the server; once it is back, both hold the
// change with the greater stamp (here the later one), and what each wrote alone is on both.
TEST_F(MirrorDaemons, CutOffDevicesKeepServingThenConvergeOnTheLaterChange) {
    Device a(*cluster_), b(*cluster_);
    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Before")));
    // Both start from the same synced record, so the edits made during the outage are the only
    // difference between them.
    ASSERT_TRUE(eventually([&] { return b.get(kFirst) == a.get(kFirst); }));

    cluster_->stop();
    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Changed on A")));
    ASSERT_TRUE(a.upsert(mirrorRecord(kSecond, "Only on A")));
    std::this_thread::sleep_for(5ms);  // B's change is the later one by the wall clock
    ASSERT_TRUE(b.upsert(mirrorRecord(kFirst, "Changed on B")));
    // The break is noticed only after a while; `connected` is read once an error shows, as it
    // could still be true before.
    ASSERT_TRUE(eventually([&] { return a.mirrorState().lastError.has_value(); }));
    const auto cutOff = a.mirrorState();
    EXPECT_EQ(cutOff.connected, false);
    // "Before" has already reached B, so what waits is the edit of kFirst and the new kSecond: 2.
    EXPECT_EQ(cutOff.pending, 2);

    cluster_->start();
    ASSERT_TRUE(eventually([&] { return a.get(kFirst) == b.get(kFirst) && b.get(kSecond) == a.get(kSecond); }, 30s))
        << a.get(kFirst) << "\n" << b.get(kFirst);
    // Equality alone would also hold if A's text had won on both sides, so the winner is checked
    // by its text.
    EXPECT_NE(a.get(kFirst).find("Changed on B"), std::string::npos) << a.get(kFirst);
    EXPECT_TRUE(eventually([&] { return !a.mirrorState().lastError && !b.mirrorState().lastError; }, 30s));
}

// A store put back from a backup rejoins under a device id of its own: what it lost since the
// backup comes back from the server, and what it deleted since stays deleted.
TEST_F(MirrorDaemons, ARestoredStoreGetsItsLostChangesBackButNotWhatItDeleted) {
    Device a(*cluster_), b(*cluster_);
    const std::string kThird = "00000001-0000-4000-8000-000000000003";
    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Before the backup")));
    ASSERT_TRUE(a.upsert(mirrorRecord(kSecond, "Deleted after the backup")));
    // With nothing pending, the backup holds both records as already sent. A queued change inside
    // it would be sent again after the restore and blur what the test shows.
    ASSERT_TRUE(eventually([&] { return a.mirrorState().pending == 0; }));
    const std::string copy = a.home().path() + "/copy.store";
    ASSERT_EQ(test::runNorv(a.home().path(), {"backup", copy}).status, 0);
    const auto deviceBefore = a.mirrorState().device;

    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Changed after the backup")));
    ASSERT_TRUE(a.upsert(mirrorRecord(kThird, "Written after the backup")));
    ASSERT_TRUE(a.remove(kSecond));
    // The restore discards A's newer store, so these three changes must be on the server first, or
    // A would have nowhere to get them back from.
    ASSERT_TRUE(eventually([&] { return a.mirrorState().pending == 0; }));
    a.stop();
    const auto restored = test::runNorv(a.home().path(), {"restore", copy});
    ASSERT_EQ(restored.status, 0) << restored.err;
    a.start();

    ASSERT_TRUE(eventually([&] { return a.records() == b.records(); }, 30s));
    EXPECT_NE(a.get(kFirst).find("Changed after the backup"), std::string::npos) << a.get(kFirst);
    EXPECT_NE(a.get(kThird).find("Written after the backup"), std::string::npos);
    EXPECT_EQ(a.get(kSecond), "\"error\":\"Not found\"}");
    EXPECT_EQ(a.records(), test::serverRecords(*cluster_));
    EXPECT_NE(a.mirrorState().device, deviceBefore);
}

// A member that a newer version added to a record survives an edit of the record on a device
// that does not know it: the device sends it back with its change.
TEST_F(MirrorDaemons, AMemberFromANewerVersionSurvivesAnEditOnADeviceWithoutIt) {
    Device a(*cluster_), b(*cluster_);
    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Bakery")));
    ASSERT_TRUE(eventually([&] { return b.get(kFirst) == a.get(kFirst); }));
    std::string newer;
    appendRecord(newer, mirrorRecord(kFirst, "Bakery"));
    // Inserts before the last character, the closing brace, so the new member lands inside the
    // record: `{...}` becomes `{...,"merchant":{...}}`.
    newer.insert(newer.size() - 1, R"(,"merchant":{"name":"Le Pain","mcc":5462})");
    // One second ahead puts this stamp past the one A gave the record. B's edit may follow within
    // that second and must still come out greater.
    const std::string stamp = Stamp{HybridClock::systemWallMillis() + 1000, 0, "newer"}.text();
    // The fresh number from the sequence makes the row count as a new change for devices that have
    // already pulled past its old one. The body goes into the SQL unescaped, so it must contain no
    // single quote.
    test::runOnServer(*cluster_, "UPDATE norvsync.changes SET seq = nextval('norvsync.change_numbers'), stamp = '" + stamp +
                                     "', device = 'newer', body = '" + newer + "' WHERE key = '" + kFirst + "'");
    ASSERT_TRUE(a.upsert(mirrorRecord(kSecond, "Wakes the other device")));
    const std::string bStore = b.home().storePath();
    // B must have put the unknown member aside before the edit; an earlier edit would have nothing
    // to send back.
    ASSERT_TRUE(eventually([&] { return test::integerOnFile(bStore, "SELECT count(*) FROM mirror_extras") == 1; }, 30s));

    // Built without `merchant`, as a client unaware of it would do, so only what B kept can bring
    // the member back.
    TransactionDTO edited = mirrorRecord(kFirst, "Bakery");
    edited.cat = "Treats";
    ASSERT_TRUE(b.upsert(edited));
    ASSERT_TRUE(eventually([&] { return serverBody(*cluster_, "transaction", kFirst).find("Treats") != std::string::npos; }, 30s));
    // Comparing as jsonb ignores spacing and member order, which a re-encoding may change. A
    // missing member gives NULL rather than "t", so it fails too.
    EXPECT_EQ(test::serverValue(*cluster_, "SELECT body::jsonb -> 'merchant' = '{\"name\":\"Le Pain\",\"mcc\":5462}' "
                                           "FROM norvsync.changes WHERE key = '" + std::string(kFirst) + "'"),
              "t")
        << serverBody(*cluster_, "transaction", kFirst);
    EXPECT_TRUE(eventually([&] { return a.get(kFirst).find("\"cat\":\"Treats\"") != std::string::npos; }, 30s));
}

// Changes acknowledged while the server was away survive a SIGKILL in the outbox, and go once
// the daemon is back.
TEST_F(MirrorDaemons, OutboxSurvivesSigkillAndShipsAfterRestart) {
    Device a(*cluster_), b(*cluster_);
    cluster_->stop();
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        const std::string key = test::numberedKey("00000004", i);
        keys.push_back(key);
        ASSERT_TRUE(a.upsert(mirrorRecord(key, "Written while away")));
    }
    a.kill();
    cluster_->start();
    a.start();
    ASSERT_TRUE(eventually([&] {
        for (const auto& key : keys) {
            if (b.get(key).find("Written while away") == std::string::npos) return false;
        }
        return true;
    }, 30s));
}

// A wrong password leaves the local service as it was, and shows in the state without the
// password; a store without a mirror says it has none.
TEST_F(MirrorDaemons, WrongPasswordLeavesTheLocalServiceWorking) {
    Device a(*cluster_, {}, "hunter2");
    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Local")));
    EXPECT_NE(a.get(kFirst).find("Local"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return a.mirrorState().lastError.has_value(); }));
    const auto state = a.mirrorState();
    EXPECT_NE(state.lastError->find("password authentication failed"), std::string::npos) << *state.lastError;
    EXPECT_EQ(state.connected, false);
    EXPECT_EQ(state.pending, 1);
    const auto shown = test::runNorv(a.home().path(), {"--table", "status"});
    EXPECT_NE(shown.out.find("not connected, 1 change(s) waiting"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("last error: " + *state.lastError), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("cut off since "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("not verified against the server yet"), std::string::npos) << shown.out;
    a.daemon().signal(SIGTERM);
    ASSERT_EQ(a.daemon().waitForExit(), 0);
    for (const auto& line : a.daemon().outputLines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;

    TempHome alone;
    DaemonProcess daemon(alone.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    EXPECT_EQ(daemon.outputLines().front().rfind("[NorvSync] Warning: no bundle identifier", 0), 0u);
    RawClient client(alone.socketPath());
    client.send("{\"id\":1,\"method\":\"mirror.status\"}\n");
    EXPECT_EQ(client.readLine(), "{\"id\":1,\"result\":{\"mirror\":{\"configured\":false}}}");
}

// Another program's commits straight into one device's store file (an insert, an update, a
// deletion) travel like the daemon's own, and the other device's subscribers hear of them.
TEST_F(MirrorDaemons, AnotherProgramsWritesReachTheOtherDevice) {
    Device a(*cluster_), b(*cluster_);
    ASSERT_TRUE(a.upsert(mirrorRecord(kFirst, "Bakery")));
    ASSERT_TRUE(a.upsert(mirrorRecord(kSecond, "Rent")));
    ASSERT_TRUE(eventually([&] { return b.get(kSecond) == a.get(kSecond); }));
    RawClient subscriber(b.home().socketPath());
    subscriber.send(*encodeLine(Request{1, "changes.subscribe", std::nullopt}));
    ASSERT_TRUE(subscriber.readLine());

    const std::string third = "00000001-0000-4000-8000-000000000003";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(a.home().storePath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN IMMEDIATE;"  // it reads, then writes: the daemon may commit in between
                           "CREATE TEMP TABLE copied AS SELECT * FROM transactions WHERE uuid = CAST(x'00000001000040008000000000000001' AS TEXT);"
                           "UPDATE copied SET pk = NULL, uuid = CAST(x'00000001000040008000000000000003' AS TEXT), \"desc\" = 'Copied';"
                           "INSERT INTO transactions SELECT * FROM copied;"
                           "UPDATE transactions SET cat = 'Groceries' WHERE uuid = CAST(x'00000001000040008000000000000001' AS TEXT);"
                           "DELETE FROM transactions WHERE uuid = CAST(x'00000001000040008000000000000002' AS TEXT);"
                           "COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    ASSERT_TRUE(eventually([&] { return b.get(kSecond) == "\"error\":\"Not found\"}"; }, 30s)) << b.get(kSecond);
    ASSERT_TRUE(eventually([&] { return b.get(kFirst) == a.get(kFirst) && b.get(third) == a.get(third); }));
    EXPECT_NE(b.get(kFirst).find("Groceries"), std::string::npos) << b.get(kFirst);
    EXPECT_NE(b.get(third).find("Copied"), std::string::npos) << b.get(third);
    std::set<std::string> heard;
    while (heard.size() < 3) {
        auto event = decodeResponse(subscriber.readLine(10s).value_or(""));
        if (!event) break;
        if (event->event != "changes" || !event->changes) continue;
        for (const auto& change : *event->changes) {
            heard.insert(change.key.substr(33) + (change.deleted ? " deleted " : " ") + change.source);
        }
    }
    EXPECT_EQ(heard, (std::set<std::string>{"001 device", "002 deleted device", "003 device"}));
}

}  // namespace
}  // namespace norv
