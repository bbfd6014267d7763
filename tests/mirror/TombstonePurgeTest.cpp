// Tombstones leave the server once every device seen in the last 90 days has pulled them, and
// devices set theirs aside; a device away longer, or a store put back from an older backup,
// deletes what was deleted meanwhile instead of sending it back, and a server put back from an
// older dump gets the deletions again.

#include "testutil/Eventually.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/NorvRun.hpp"
#include "testutil/PostgresCluster.hpp"
#include "testutil/StoreFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norv {
namespace {

using namespace std::chrono_literals;
using Device = test::MirrorDevice;
using test::eventually;
using test::mirrorRecord;

const std::string kDeleted = "00000008-0000-4000-8000-000000000001";
const std::string kKept = "00000008-0000-4000-8000-000000000002";
const std::string kLater = "00000008-0000-4000-8000-000000000003";
const std::map<std::string, std::string> kVerifyOften{{"NORV_MIRROR_VERIFY", "2"}};

class TombstonePurge : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
    }

    // Runs the server's purge now, as a device would once a day.
    void purgeNow() {
        test::runOnServer(*cluster_, "DELETE FROM norvsync.meta WHERE name = 'purged_at'");
        test::runOnServer(*cluster_, "SELECT norvsync.purge_tombstones(interval '90 days', interval '1 day')");
    }
    std::string tombstonesOnServer() {
        return test::serverValue(*cluster_, "SELECT count(*) FROM norvsync.changes WHERE deleted");
    }
    // The device told the server that it pulled every change there is.
    bool pulledEverything(Device& device) {
        return test::serverValue(*cluster_, "SELECT count(*) FROM norvsync.devices WHERE device = '" +
                                                device.mirrorState().device.value_or("?") +
                                                "' AND pulled >= (SELECT max(seq) FROM norvsync.changes)") == "1";
    }

    // B deletes kDeleted and writes kLater; once both devices pulled everything, the server purges
    // the tombstone, and both keep theirs aside.
    void deleteOnBAndPurge(Device& a, Device& b);

    std::unique_ptr<test::PostgresCluster> cluster_;
};

// How many tombstones of the record the device keeps, and how many of them it keeps aside (no
// longer compared with the server, which let go of them).
std::int64_t tombstonesOf(Device& device, const std::string& key, bool aside) {
    std::string hex = key;
    std::erase(hex, '-');
    return test::integerOnFile(device.home().storePath(), "SELECT count(*) FROM mirror_stamps WHERE hex(key) = upper('" + hex +
                                                              "')" + (aside ? " AND gone IS NOT NULL" : ""));
}

// The device compares no tombstone of the record with the server, and keeps one aside.
bool keepsOnlyAside(Device& device, const std::string& key) {
    return tombstonesOf(device, key, false) == 1 && tombstonesOf(device, key, true) == 1;
}

void TombstonePurge::deleteOnBAndPurge(Device& a, Device& b) {
    ASSERT_TRUE(b.remove(kDeleted));
    ASSERT_TRUE(b.upsert(mirrorRecord(kLater, "Written after the deletion")));
    ASSERT_TRUE(eventually([&] { return a.get(kDeleted) == "\"error\":\"Not found\"}" && a.records().size() == 2; }, 30s));
    ASSERT_TRUE(eventually([&] { return pulledEverything(a) && pulledEverything(b); }, 30s));
    purgeNow();
    ASSERT_EQ(tombstonesOnServer(), "0");
    ASSERT_TRUE(eventually([&] { return keepsOnlyAside(a, kDeleted) && keepsOnlyAside(b, kDeleted); }, 30s));
}

TEST_F(TombstonePurge, TombstonesGoOnceEveryRecentDeviceHasPulledThemAndAReturningDeviceDeletesWhatWasDeleted) {
    Device a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften), away(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(kDeleted, "Deleted while one device is away")));
    ASSERT_TRUE(a.upsert(mirrorRecord(kKept, "Kept")));
    ASSERT_TRUE(eventually([&] { return away.records().size() == 2 && b.records().size() == 2; }, 30s));
    const std::string awayDevice = away.mirrorState().device.value_or("?");
    // A device applies what it pulled before it tells the server how far it got: stopped between
    // the two, it would leave no mark to hold the tombstone back.
    ASSERT_TRUE(eventually([&] {
        return test::serverValue(*cluster_, "SELECT count(*) FROM norvsync.devices WHERE device = '" + awayDevice +
                                                "' AND pulled >= (SELECT max(seq) FROM norvsync.changes)") == "1";
    }, 30s));
    away.stop();
    ASSERT_TRUE(a.remove(kDeleted));
    ASSERT_TRUE(a.upsert(mirrorRecord(kLater, "Written after the deletion")));  // the newest change always stays
    ASSERT_TRUE(eventually([&] { return b.records().size() == 2 && b.get(kDeleted) == "\"error\":\"Not found\"}"; }, 30s));

    // The device away was seen lately and has not pulled the deletion: the tombstone stays.
    ASSERT_TRUE(eventually([&] {
        return test::serverValue(*cluster_, "SELECT count(*) FROM norvsync.devices d, norvsync.changes c WHERE c.deleted "
                                            "AND d.pulled >= c.seq AND d.device <> '" + awayDevice + "'") == "2";
    }, 30s));
    purgeNow();
    EXPECT_EQ(tombstonesOnServer(), "1");

    // Away for more than 90 days: it no longer holds the tombstone back, on the server or here.
    test::runOnServer(*cluster_, "UPDATE norvsync.devices SET seen = now() - interval '100 days' WHERE device = '" + awayDevice + "'");
    purgeNow();
    EXPECT_EQ(tombstonesOnServer(), "0");
    EXPECT_TRUE(eventually([&] { return keepsOnlyAside(a, kDeleted) && keepsOnlyAside(b, kDeleted); }, 30s));

    // Back, it deletes the record that was deleted while it was away, instead of sending it again.
    away.start();
    EXPECT_TRUE(eventually([&] { return away.get(kDeleted) == "\"error\":\"Not found\"}"; }, 30s));
    EXPECT_TRUE(eventually([&] { return away.records() == a.records() && a.records() == b.records(); }, 30s));
    EXPECT_EQ(a.get(kDeleted), "\"error\":\"Not found\"}");
    EXPECT_EQ(test::serverValue(*cluster_, "SELECT count(*) FROM norvsync.changes WHERE key = '" + kDeleted + "'"), "0");
    EXPECT_NE(away.get(kKept).find("Kept"), std::string::npos);
    EXPECT_TRUE(away.daemon().waitForOutput(
        "[NorvSync] Mirror tombstones were removed while this device was away: it checks every record against the server"));
}


// A backup taken before a deletion, put back after the deletion's tombstone left the server: the
// restored store knows how far it had pulled, so it deletes what was deleted since instead of
// sending it back, and its own change made after the backup still goes.
TEST_F(TombstonePurge, ABackupOlderThanAPurgeBringsNoDeletedRecordBack) {
    Device a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(kDeleted, "Deleted after the backup")));
    ASSERT_TRUE(a.upsert(mirrorRecord(kKept, "Kept")));
    ASSERT_TRUE(eventually([&] { return a.mirrorState().pending == 0 && b.records().size() == 2; }, 30s));
    const std::string backup = a.home().path() + "/before.store";
    ASSERT_EQ(test::runNorv(a.home().path(), {"backup", backup}).status, 0);

    ASSERT_NO_FATAL_FAILURE(deleteOnBAndPurge(a, b));

    a.stop();
    const auto restored = test::runNorv(a.home().path(), {"restore", backup});
    ASSERT_EQ(restored.status, 0) << restored.err;
    a.start();
    EXPECT_TRUE(a.daemon().waitForOutput("[NorvSync] Mirror tombstones were removed while this device was away"));
    ASSERT_TRUE(a.upsert(mirrorRecord(kKept, "Changed on the restored store")));
    EXPECT_TRUE(eventually([&] { return a.records() == b.records() && b.records().size() == 2; }, 30s)) << a.get(kDeleted);
    EXPECT_EQ(a.get(kDeleted), "\"error\":\"Not found\"}");
    EXPECT_EQ(b.get(kDeleted), "\"error\":\"Not found\"}");
    EXPECT_EQ(test::serverValue(*cluster_, "SELECT count(*) FROM norvsync.changes WHERE key = '" + kDeleted + "' AND NOT deleted"), "0");
    EXPECT_TRUE(eventually([&] { return b.get(kKept).find("Changed on the restored store") != std::string::npos; }, 30s));
}

// The server put back from a dump taken before a deletion, after the deletion's tombstone left the
// server: the devices still hold the tombstone and send it again with everything else, so the
// dump's copy of the record does not come back.
TEST_F(TombstonePurge, AServerDumpOlderThanAPurgeBringsNoDeletedRecordBack) {
    Device a(*cluster_, kVerifyOften), b(*cluster_, kVerifyOften);
    ASSERT_TRUE(a.upsert(mirrorRecord(kDeleted, "In the dump, deleted since")));
    ASSERT_TRUE(a.upsert(mirrorRecord(kKept, "Kept")));
    ASSERT_TRUE(eventually([&] { return test::serverRecords(*cluster_).size() == 2 && b.records().size() == 2; }, 30s));
    const std::string dump = cluster_->dumpSchema("norvsync", "before.dump");

    ASSERT_NO_FATAL_FAILURE(deleteOnBAndPurge(a, b));

    cluster_->restoreDump(dump);
    ASSERT_TRUE(b.upsert(mirrorRecord(kLater, "After the restore")));
    EXPECT_TRUE(eventually([&] { return test::serverRecords(*cluster_).size() == 2; }, 40s));
    EXPECT_TRUE(eventually([&] { return a.records() == b.records() && a.records() == test::serverRecords(*cluster_); }, 30s));
    EXPECT_EQ(a.get(kDeleted), "\"error\":\"Not found\"}");
    EXPECT_EQ(b.get(kDeleted), "\"error\":\"Not found\"}");
}

}  // namespace
}  // namespace norv
