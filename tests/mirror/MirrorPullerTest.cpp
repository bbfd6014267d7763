/*
 * Runs a real MirrorPuller against a PostgreSQL cluster of the test's own and checks which keys
 * reach an inbox held in memory. Changes enter through push() on a separate connection, the puller
 * passes them to the inbox's callbacks, and the test polls keys() until the expected number is
 * there. The callbacks and the test share the inbox's state under one mutex.
 */
#include "NorvSyncLib/mirror/MirrorPuller.hpp"
#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The callbacks from access() hold a bare pointer to this object, so it must outlive the puller;
// the test declares it first, and locals are destroyed in reverse order.
class MemoryInbox {
public:
    Inbox access() {
        return {[this](const std::string& serverId, std::int64_t newest) {
                    std::lock_guard lock(mutex_);
                    const bool startOver = serverId != serverId_ || newest < lastNumber_;
                    // Only the number goes back to 0: with 120 held, a newest of 5 starts over,
                    // but keys_ stays, so changes delivered a second time would show up as
                    // duplicates.
                    if (startOver) lastNumber_ = 0;
                    serverId_ = serverId;
                    return startOver;
                },
                [this] {
                    std::lock_guard lock(mutex_);
                    return lastNumber_;
                },
                [this](const std::vector<MirrorChange>& changes, std::int64_t lastNumber) {
                    std::lock_guard lock(mutex_);
                    for (const auto& change : changes) keys_.push_back(change.key);
                    lastNumber_ = lastNumber;
                },
                "this device",
                {}};
    }
    std::vector<std::string> keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }

private:
    std::mutex mutex_;
    std::int64_t lastNumber_ = 0;
    std::string serverId_;
    std::vector<std::string> keys_;
};

// Connects anew on each call, so it also works after a restart of the cluster, when an older
// connection would be dead.
void push(const test::PostgresCluster& cluster, const std::vector<std::string>& keys) {
    PGconn* server = PQconnectdb((cluster.connectionString() + " password=secret").c_str());
    prepareServerSchema(server, "norvsync");
    std::vector<MirrorChange> changes;
    for (const auto& key : keys) changes.push_back({"transaction", key, "0000000000001.00000000.X", false, "{}"});
    pushChanges(server, "norvsync", changes, "X");
    PQfinish(server);
}

// What was there at the start comes at once, in order, in batches; later pushes come through
// the notification long before the periodic pull would fetch them; after an outage it catches up.
TEST(MirrorPuller, FetchesWhatIsThereThenWhatIsNotifiedAndCatchesUp) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    std::vector<std::string> early;
    // More than one batch holds, so a puller that stopped after its first batch would fail here.
    for (int i = 0; i < MirrorPuller::kBatchChanges + 20; ++i) early.push_back("E" + std::to_string(i));
    push(cluster, early);
    MemoryInbox inbox;
    MirrorPuller puller({cluster.connectionString() + " password=secret", "norvsync"}, inbox.access(),
                        [](const std::string&) {}, {20ms, 60s});
    ASSERT_TRUE(eventually([&] { return inbox.keys().size() == early.size(); }));
    EXPECT_EQ(inbox.keys(), early);

    push(cluster, {"N1"});
    ASSERT_TRUE(eventually([&] { return inbox.keys().size() == early.size() + 1; })) << "no notification";

    cluster.stop();
    // Waiting for the error proves that the puller noticed the outage before the server comes
    // back.
    ASSERT_TRUE(eventually([&] { return !puller.state().lastError.empty(); }));
    cluster.start();
    push(cluster, {"N2", "N3"});
    ASSERT_TRUE(eventually([&] { return inbox.keys().size() == early.size() + 3; }));
    EXPECT_EQ(inbox.keys().back(), "N3");
    EXPECT_TRUE(eventually([&] { return puller.state().connected && puller.state().lastError.empty(); }));
}

}  // namespace
}  // namespace norv
