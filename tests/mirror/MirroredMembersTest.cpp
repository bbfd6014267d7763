// Devices that edit the same records while apart: each member keeps the latest change made to it,
// and what a concurrent change overwrote is listed where it was overwritten.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/NorvRun.hpp"
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

namespace norv {
namespace {

using namespace std::chrono_literals;
using Device = test::MirrorDevice;
using test::eventually;
using test::mirrorRecord;

class MirroredMembers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
    }
    std::unique_ptr<test::PostgresCluster> cluster_;
};

std::string keyOf(int i) {
    char key[40];
    std::snprintf(key, sizeof key, "00000007-0000-4000-8000-%012d", i);
    return key;
}

TransactionDTO recordAt(int i) {
    TransactionDTO record = mirrorRecord(keyOf(i), "Shop " + std::to_string(i));
    record.cat = "Unsorted";
    return record;
}

// Writes every record through `device`, each changed by `edit`.
template <class Edit>
void editAll(Device& device, std::map<std::string, TransactionDTO>& records, int count, Edit edit) {
    for (int i = 0; i < count; ++i) {
        TransactionDTO& record = records[keyOf(i)];
        edit(record, i);
        ASSERT_TRUE(device.upsert(record)) << i;
    }
}

bool allInStep(Device& a, Device& b, const test::PostgresCluster& cluster) {
    if (a.mirrorState().pending != 0 || b.mirrorState().pending != 0) return false;
    const auto held = a.records();
    return held == b.records() && held == test::serverRecords(cluster);
}

// Both devices edit the same 1,000 records while the server is away, one the category and one the
// description: every edit survives on both and on the server, with no conflict. Then both change
// the category of 100: the later change wins everywhere, and the device whose value was lost
// lists exactly those 100 with both values.
TEST_F(MirroredMembers, DifferentMembersBothSurviveAndTheSameMemberIsAConflict) {
    constexpr int kRecords = 1000, kContested = 100;
    Device a(*cluster_), b(*cluster_);
    std::map<std::string, TransactionDTO> onA, onB;
    editAll(a, onA, kRecords, [](TransactionDTO& record, int i) { record = recordAt(i); });
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 60s));
    onB = onA;

    cluster_->stop();
    editAll(a, onA, kRecords, [](TransactionDTO& record, int i) { record.cat = "Category " + std::to_string(i); });
    editAll(b, onB, kRecords, [](TransactionDTO& record, int i) { record.desc = "Described " + std::to_string(i); });
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 90s));
    for (int i = 0; i < kRecords; i += 37) {
        const std::string held = a.get(keyOf(i));
        EXPECT_NE(held.find("\"desc\":\"Described " + std::to_string(i) + "\""), std::string::npos) << held;
        EXPECT_NE(held.find("\"cat\":\"Category " + std::to_string(i) + "\""), std::string::npos) << held;
    }
    EXPECT_TRUE(a.conflicts().empty());
    EXPECT_TRUE(b.conflicts().empty());

    cluster_->stop();
    editAll(a, onA, kContested, [](TransactionDTO& record, int i) { record.cat = "From A " + std::to_string(i); });
    editAll(b, onB, kContested, [](TransactionDTO& record, int i) { record.cat = "From B " + std::to_string(i); });
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 90s));
    for (int i = 0; i < kContested; ++i) {
        EXPECT_NE(a.get(keyOf(i)).find("\"cat\":\"From B " + std::to_string(i) + "\""), std::string::npos) << i;
    }
    EXPECT_TRUE(b.conflicts().empty());
    const auto lost = a.conflicts();
    ASSERT_EQ(lost.size(), static_cast<size_t>(kContested));
    std::set<std::string> keys;
    for (const auto& conflict : lost) {
        const int i = std::stoi(conflict.key.substr(24));
        keys.insert(conflict.key);
        EXPECT_EQ(conflict.kind, "transaction");
        EXPECT_EQ(conflict.field, "cat");
        EXPECT_EQ(conflict.kept, "From B " + std::to_string(i));
        EXPECT_EQ(conflict.overwritten, "From A " + std::to_string(i));
        EXPECT_EQ(conflict.keptDevice, b.mirrorState().device);
        EXPECT_EQ(conflict.overwrittenDevice, a.mirrorState().device);
        EXPECT_LE(conflict.overwrittenAt, conflict.keptAt);
    }
    EXPECT_EQ(keys.size(), static_cast<size_t>(kContested));

    // The change feed marks the changes that overwrote a value here, and those only.
    auto feed = decodeResponse(a.call("changes", {.limit = 10000}));
    ASSERT_TRUE(feed && feed->result && feed->result->changes);
    std::set<std::string> marked;
    for (const auto& change : *feed->result->changes) {
        if (change.conflict.value_or(false)) marked.insert(change.key);
    }
    EXPECT_EQ(marked, keys);

    // norv shows them as a table, one line per value lost.
    const auto shown = test::runNorv(a.home().path(), {"--table", "conflicts"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("100 values overwritten by a change from another device in the last 30 days"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find(keyOf(7) + "  cat    From B 7"), std::string::npos) << shown.out;
}

// A deletion wins over an edit made before it; a record written again after its deletion comes
// back whole.
TEST_F(MirroredMembers, ADeletionWinsOverEarlierEditsAndALaterWriteBringsTheRecordBack) {
    Device a(*cluster_), b(*cluster_);
    ASSERT_TRUE(a.upsert(recordAt(1)));
    ASSERT_TRUE(a.upsert(recordAt(2)));
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 30s));
    cluster_->stop();
    TransactionDTO edited = recordAt(1);
    edited.cat = "Edited before the deletion";
    ASSERT_TRUE(a.upsert(edited));
    ASSERT_TRUE(b.remove(keyOf(1)));
    ASSERT_TRUE(b.remove(keyOf(2)));
    TransactionDTO again = recordAt(2);
    again.desc = "Written after the deletion";
    ASSERT_TRUE(a.upsert(again));
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 60s));
    EXPECT_EQ(a.get(keyOf(1)), "\"error\":\"Not found\"}");
    EXPECT_NE(b.get(keyOf(2)).find("Written after the deletion"), std::string::npos) << b.get(keyOf(2));
}

}  // namespace
}  // namespace norv
