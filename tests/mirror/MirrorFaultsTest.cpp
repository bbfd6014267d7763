// Mirrored devices when the world does something ordinary: a store copied to a new machine, a
// server restored from a dump or made again, a bad row, a clock far ahead, a record another
// program made unencodable, a device frozen mid-push. Real daemons and a real PostgreSQL; each
// test ends with the stores equal to the server (but for what is rightly parked).

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/FreezingRelay.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::mirrorRecord;
using test::MirrorDevice;
using test::RecordMap;

// Verification every second, so that a repair shows within a test's patience.
const std::map<std::string, std::string> kVerifyOften{{"NORV_MIRROR_VERIFY", "1"}};

std::string key(int n) { return test::numberedKey("00000005", n); }

// A key as the store keeps it, as an SQL literal.
std::string uuidBlobLiteral(const std::string& uuid) {
    std::string hex;
    for (char c : uuid) {
        if (c != '-') hex += c;
    }
    return "CAST(x'" + hex + "' AS TEXT)";
}

std::string describe(const RecordMap& records) {
    std::string text;
    for (const auto& [uuid, json] : records) text += "  " + json + "\n";
    return text;
}

class MirrorFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
    }

    // Every running device holds exactly what the server holds (less `except`), in the end.
    void expectAllEqualTheServer(std::vector<MirrorDevice*> devices, const std::vector<std::string>& except = {},
                                 std::chrono::milliseconds patience = 40s) {
        auto without = [&](RecordMap records) {
            for (const auto& uuid : except) records.erase(uuid);
            return records;
        };
        const bool equal = eventually([&] {
            const RecordMap server = without(test::serverRecords(*cluster_));
            for (auto* device : devices) {
                if (without(device->records()) != server) return false;
            }
            return true;
        }, patience);
        EXPECT_TRUE(equal) << "server:\n" << describe(test::serverRecords(*cluster_)) << "first device:\n"
                           << describe(devices.front()->records());
    }

    std::unique_ptr<test::PostgresCluster> cluster_;
};

// A data directory copied into another HOME while the original goes on: both run at once, each
// sees the other's edits, because the copy took a device id of its own.
TEST_F(MirrorFaults, ACopiedStoreAndItsOriginalSeeEachOthersEdits) {
    MirrorDevice a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften), copy(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(key(1), "Before the copy")));
    ASSERT_TRUE(eventually([&] { return test::holds(b, key(1), "Before the copy"); }));
    a.stop();
    copy.stop();
    namespace fs = std::filesystem;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(copy.home().storePath() + suffix);
        if (fs::exists(a.home().storePath() + suffix)) fs::copy_file(a.home().storePath() + suffix, copy.home().storePath() + suffix);
    }
    a.start();
    copy.start();
    const auto& lines = copy.daemon().outputLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("[NorvSync] The store file is a copy of another");
    })) << ::testing::PrintToString(lines);
    EXPECT_NE(copy.mirrorState().device, a.mirrorState().device);

    ASSERT_TRUE(a.upsert(mirrorRecord(key(2), "Written on the original")));
    ASSERT_TRUE(copy.upsert(mirrorRecord(key(3), "Written on the copy")));
    EXPECT_TRUE(eventually([&] { return test::holds(a, key(3), "Written on the copy"); }, 30s)) << a.get(key(3));
    EXPECT_TRUE(eventually([&] { return test::holds(copy, key(2), "Written on the original"); }, 30s));
    expectAllEqualTheServer({&a, &b, &copy});
}

// The server's schema put back from an older dump while the devices run: its numbers went back
// and the changes made since the dump are gone from it. The devices notice, send everything again
// and pull from the start.
TEST_F(MirrorFaults, AServerRestoredFromAnOlderDumpGetsWhatItLost) {
    MirrorDevice a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften), c(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(key(1), "In the dump")));
    ASSERT_TRUE(eventually([&] { return test::serverRecords(*cluster_).size() == 1; }));
    const std::string dump = cluster_->dumpSchema("norvsync", "before.dump");
    ASSERT_TRUE(a.upsert(mirrorRecord(key(2), "After the dump, from A")));
    ASSERT_TRUE(b.upsert(mirrorRecord(key(3), "After the dump, from B")));
    ASSERT_TRUE(eventually([&] { return test::holds(c, key(2), "After the dump, from A") && test::holds(c, key(3), "After the dump, from B"); }));

    cluster_->restoreDump(dump);
    ASSERT_TRUE(c.upsert(mirrorRecord(key(4), "After the restore")));
    ASSERT_TRUE(eventually([&] { return test::serverRecords(*cluster_).size() == 4; }, 40s))
        << describe(test::serverRecords(*cluster_));
    expectAllEqualTheServer({&a, &b, &c});
}

// The schema dropped and made again while the devices run: a new server, which gets everything.
TEST_F(MirrorFaults, ASchemaMadeAgainWhileDevicesRunGetsEverything) {
    MirrorDevice a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften), c(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(key(1), "One")));
    ASSERT_TRUE(b.upsert(mirrorRecord(key(2), "Two")));
    ASSERT_TRUE(eventually([&] { return test::serverRecords(*cluster_).size() == 2; }));
    test::runOnServer(*cluster_, "DROP SCHEMA norvsync CASCADE");
    ASSERT_TRUE(c.upsert(mirrorRecord(key(3), "Three")));
    ASSERT_TRUE(eventually([&] { return test::serverRecords(*cluster_).size() == 3; }, 40s))
        << describe(test::serverRecords(*cluster_));
    expectAllEqualTheServer({&a, &b, &c});
}

// A row numbered by hand far beyond the sequence does not move anyone past later changes (it is
// taken by verification instead), and a stamp far in the future is parked, not believed: no
// device's clock follows it, and the next edit of its record is taken by the usual rule.
TEST_F(MirrorFaults, OneBadRowStopsAndPoisonsNobody) {
    MirrorDevice a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften), c(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(key(1), "Before the hand fix")));
    ASSERT_TRUE(a.upsert(mirrorRecord(key(2), "Before the future")));
    ASSERT_TRUE(eventually([&] { return test::holds(c, key(2), "Before the future"); }));

    std::string fixed, future;
    auto byHand = [](const std::string& uuid, const std::string& desc) {
        TransactionDTO record = mirrorRecord(uuid, desc);
        record.importedAt = record.modifiedAt = "2024-05-02T10:00:00.000Z";
        return record;
    };
    appendRecord(fixed, byHand(key(1), "Hand fixed"));
    appendRecord(future, byHand(key(2), "From the year 2500"));
    const std::string fixedStamp = Stamp{HybridClock::systemWallMillis() + 1000, 0, "hand"}.text();
    const std::string futureStamp = Stamp{16'725'225'600'000, 0, "future"}.text();
    test::runOnServer(*cluster_, "UPDATE norvsync.changes SET seq = 9000000000000000000, stamp = '" + fixedStamp +
                                     "', device = 'hand', body = '" + fixed + "' WHERE key = '" + key(1) + "'");
    test::runOnServer(*cluster_, "UPDATE norvsync.changes SET seq = nextval('norvsync.change_numbers'), stamp = '" +
                                     futureStamp + "', device = 'future', body = '" + future + "' WHERE key = '" + key(2) + "'");

    ASSERT_TRUE(a.upsert(mirrorRecord(key(3), "After the bad rows")));
    EXPECT_TRUE(eventually([&] { return test::holds(b, key(3), "After the bad rows") && test::holds(c, key(3), "After the bad rows"); }));
    for (auto* device : {&a, &b, &c}) {
        EXPECT_TRUE(eventually([&] { return test::holds(*device, key(1), "Hand fixed"); }, 30s)) << device->get(key(1));
        EXPECT_TRUE(eventually([&] { return test::isParked(*device, "a change from device future is "); }));
        EXPECT_TRUE(test::holds(*device, key(2), "Before the future"));
    }
    ASSERT_TRUE(b.upsert(mirrorRecord(key(4), "Stamped by a clock that stayed")));
    const auto stamp = Stamp::parse(test::stampInStore(b.home().storePath(), key(4)));
    ASSERT_TRUE(stamp);
    EXPECT_LT(stamp->wallMillis, HybridClock::systemWallMillis() + HybridClock::kLargestSkewMillis);
    expectAllEqualTheServer({&a, &b, &c}, {key(2)});

    // The row from the future does not freeze its record: a later edit is taken everywhere.
    ASSERT_TRUE(c.upsert(mirrorRecord(key(2), "Edited after the future row")));
    for (auto* device : {&a, &b, &c}) {
        EXPECT_TRUE(eventually([&] { return test::holds(*device, key(2), "Edited after the future row"); }, 30s)) << device->get(key(2));
        EXPECT_TRUE(eventually([&] { return !test::isParked(*device, "a change from device future is "); }));
    }
    expectAllEqualTheServer({&a, &b, &c});
}

// A schema name whose notification channel PostgreSQL would refuse stops the start with a
// clear line, instead of every push failing for ever.
TEST_F(MirrorFaults, ASchemaNameTooLongForItsChannelRefusesTheStart) {
    test::TempHome home;
    test::DaemonProcess daemon(home.path(), {{"NORV_MIRROR", cluster_->connectionString()},
                                             {"NORV_MIRROR_SCHEMA", std::string(50, 's')}});
    ASSERT_EQ(daemon.waitForExit(), 1);
    ASSERT_FALSE(daemon.errorLines().empty());
    EXPECT_EQ(daemon.errorLines().back(),
              "[NorvSync] Refusing to start: the mirror's schema name is 50 bytes long; at most 46 fit");
}

// Another program stores an infinite amount in a record waiting to be pushed: the record is
// parked and named, never sent as a deletion; the other device keeps it.
TEST_F(MirrorFaults, ARecordThatCannotBeEncodedIsParkedNotDeletedEverywhere) {
    MirrorDevice a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(key(1), "Fine")));
    ASSERT_TRUE(eventually([&] { return test::holds(b, key(1), "Fine"); }));
    cluster_->stop();
    ASSERT_TRUE(a.upsert(mirrorRecord(key(1), "Edited, then broken")));
    test::runOnFile(a.home().storePath(), "UPDATE transactions SET amount = 9e999 WHERE uuid = " + uuidBlobLiteral(key(1)));
    cluster_->start();
    ASSERT_TRUE(a.upsert(mirrorRecord(key(2), "After")));
    ASSERT_TRUE(eventually([&] { return test::holds(b, key(2), "After"); }, 30s));
    EXPECT_TRUE(eventually([&] { return test::isParked(a, "transaction " + key(1) + " is not sent: it cannot be encoded"); }));
    EXPECT_TRUE(test::holds(b, key(1), "Fine")) << b.get(key(1));
    EXPECT_TRUE(test::serverRecords(*cluster_).count(key(1)));
}

// A device whose connection freezes right after it took the push lock (the relay stops passing
// anything, as a network does when a lid closes) holds the others up for seconds, not hours; once
// thawed it catches up.
TEST_F(MirrorFaults, ADeviceFrozenWhileItHoldsThePushLockHoldsNobodyUp) {
    test::FreezingRelay relay(cluster_->socketDirectory());
    auto frozenEnvironment = kVerifyOften;
    frozenEnvironment["NORV_MIRROR"] = relay.connectionString();
    MirrorDevice frozen(*cluster_, frozenEnvironment), b(*cluster_, kVerifyOften), c(*cluster_, kVerifyOften);
    ASSERT_TRUE(frozen.upsert(mirrorRecord(key(1), "Before")));
    ASSERT_TRUE(eventually([&] { return test::holds(b, key(1), "Before"); }));

    // The lock is taken by the push statement itself (or, by older builds, a statement of its own).
    relay.freezeAfter("push");
    ASSERT_TRUE(frozen.upsert(mirrorRecord(key(2), "Pushed as the network froze")));
    ASSERT_TRUE(eventually([&] { return relay.frozen(); }));
    ASSERT_TRUE(b.upsert(mirrorRecord(key(3), "While A is frozen")));
    EXPECT_TRUE(eventually([&] { return test::holds(c, key(3), "While A is frozen"); }, 30s));
    ASSERT_TRUE(c.upsert(mirrorRecord(key(4), "Also while A is frozen")));
    EXPECT_TRUE(eventually([&] { return test::holds(b, key(4), "Also while A is frozen"); }, 30s));

    relay.thaw();
    EXPECT_TRUE(eventually([&] { return holds(frozen, key(4), "Also while A is frozen"); }, 60s));
    expectAllEqualTheServer({&frozen, &b, &c}, {}, 60s);
}

}  // namespace
}  // namespace norv
