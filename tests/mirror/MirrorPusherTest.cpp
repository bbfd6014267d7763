#include "NorvSyncLib/mirror/MirrorPusher.hpp"
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;

// An outbox in memory, as the store would keep it in its file.
class MemoryOutbox {
public:
    void add(const std::string& key) {
        std::lock_guard lock(mutex_);
        ++lastId_;
        entries_.push_back({lastId_, {"transaction", key, "0000000000001.00000000." + key, false, "{}"}});
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    Outbox access() {
        return {[this](size_t limit) {
                    std::lock_guard lock(mutex_);
                    return std::vector<OutboxEntry>(entries_.begin(), entries_.begin() + std::min(limit, entries_.size()));
                },
                [this](std::int64_t lastId) {
                    std::lock_guard lock(mutex_);
                    std::erase_if(entries_, [&](const OutboxEntry& entry) { return entry.id <= lastId; });
                }};
    }

private:
    std::mutex mutex_;
    std::vector<OutboxEntry> entries_;
    std::int64_t lastId_ = 0;
};

template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

size_t onServer(const test::PostgresCluster& cluster) {
    PGconn* server = PQconnectdb((cluster.connectionString() + " password=secret").c_str());
    const size_t count = pullChanges(server, "norvsync", 0, 1000).size();
    PQfinish(server);
    return count;
}

const MirrorPusher::Pauses kShortPauses{20ms, 100ms};

// Entries leave the outbox only once on the server; while it is down they wait, and go when it
// is back.
TEST(MirrorPusher, ShipsTheOutboxAndKeepsItWhileTheServerIsAway) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    MemoryOutbox outbox;
    for (const char* key : {"A", "B", "C"}) outbox.add(key);
    std::vector<std::string> logged;
    std::mutex logMutex;
    MirrorPusher pusher({cluster.connectionString() + " password=secret", "norvsync"}, outbox.access(),
                        [&](const std::string& line) {
                            std::lock_guard lock(logMutex);
                            logged.push_back(line);
                        },
                        kShortPauses);
    ASSERT_TRUE(eventually([&] { return outbox.size() == 0; }));
    EXPECT_EQ(onServer(cluster), 3u);
    EXPECT_TRUE(pusher.state().connected);

    cluster.stop();
    outbox.add("D");
    outbox.add("E");
    pusher.wake();
    ASSERT_TRUE(eventually([&] { return !pusher.state().lastError.empty(); }));
    EXPECT_FALSE(pusher.state().connected);
    EXPECT_EQ(outbox.size(), 2u);

    cluster.start();
    ASSERT_TRUE(eventually([&] { return outbox.size() == 0; }));
    EXPECT_EQ(onServer(cluster), 5u);
    EXPECT_EQ(pusher.state().lastError, "");
    std::lock_guard lock(logMutex);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](auto& l) { return l.starts_with("Mirror connected"); }), 2);
}

TEST(MirrorPusher, AWrongPasswordIsShownInTheStateWithoutIt) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    MemoryOutbox outbox;
    outbox.add("A");
    MirrorPusher pusher({cluster.connectionString() + " password=hunter2", "norvsync"}, outbox.access(),
                        [](const std::string&) {}, kShortPauses);
    ASSERT_TRUE(eventually([&] { return !pusher.state().lastError.empty(); }));
    EXPECT_NE(pusher.state().lastError.find("password authentication failed"), std::string::npos)
        << pusher.state().lastError;
    EXPECT_EQ(pusher.state().lastError.find("hunter2"), std::string::npos);
    EXPECT_EQ(outbox.size(), 1u);
}

}  // namespace
}  // namespace norv
