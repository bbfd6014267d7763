/*
 * Runs a real MirrorPusher against a PostgreSQL cluster, or against a socket that never replies,
 * and checks what leaves an outbox held in memory. The pusher reads a batch through the outbox's
 * first callback and reports it done through the second, which removes the entries and keeps the
 * refused ones apart. The tests poll the outbox size or the pusher's state, and count what the
 * server holds over a connection of their own.
 */
#include "NorvSyncLib/mirror/MirrorPusher.hpp"
#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// An outbox in memory, as the store would keep it in its file.
class MemoryOutbox {
public:
    // Ids rise from 1 in the order of adding, which the removal by lastId relies on. Nothing here
    // wakes the pusher; a test that adds entries later rings the doorbell itself.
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
                    OutboxBatch batch;
                    // Copies from the front and leaves the entries in place, so a batch that fails
                    // can be read again. With ids 1 to 5 and a limit of 2, the batch holds 1 and 2
                    // and lastId is 2.
                    for (size_t i = 0; i < std::min(limit, entries_.size()); ++i) {
                        batch.changes.push_back(entries_[i].second);
                        batch.lastId = entries_[i].first;
                    }
                    return batch;
                },
                [this](const OutboxBatch& batch, const std::vector<ParkedChange>& refused) {
                    std::lock_guard lock(mutex_);
                    // Removal goes by id, so an entry added while the batch was on its way stays:
                    // with lastId 3, entry 4 is kept. Refused changes are parked under the same
                    // lock, so whoever sees the outbox empty also finds them in parked().
                    std::erase_if(entries_, [&](const auto& entry) { return entry.first <= batch.lastId; });
                    parked_.insert(parked_.end(), refused.begin(), refused.end());
                },
                "pusher"};
    }

    std::vector<ParkedChange> parked() {
        std::lock_guard lock(mutex_);
        return parked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::int64_t, MirrorChange>> entries_;
    std::vector<ParkedChange> parked_;
    std::int64_t lastId_ = 0;
};

// Counts over a fresh connection, so the number comes from the server itself and can be had after
// a restart too.
size_t onServer(const test::PostgresCluster& cluster) {
    PGconn* server = PQconnectdb((cluster.connectionString() + " password=secret").c_str());
    const size_t count = pullChanges(server, "norvsync", 0, 1000).changes.size();
    PQfinish(server);
    return count;
}

const MirrorPauses kShortPauses{20ms, 100ms};

// Entries leave the outbox only once on the server; while it is down they wait, and go when it
// is back.
TEST(MirrorPusher, ShipsTheOutboxAndKeepsItWhileTheServerIsAway) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    MemoryOutbox outbox;
    for (const char* key : {"A", "B", "C"}) outbox.add(key);
    // Both are declared before the pusher because its log callback refers to them for as long as
    // it lives.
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
    pusher.doorbell()->ring();
    // The error shows that the pusher has met the outage; only then does a count of 2 say that the
    // entries were kept.
    ASSERT_TRUE(eventually([&] { return !pusher.state().lastError.empty(); }));
    EXPECT_FALSE(pusher.state().connected);
    EXPECT_EQ(outbox.size(), 2u);

    cluster.start();
    ASSERT_TRUE(eventually([&] { return outbox.size() == 0; }));
    EXPECT_EQ(onServer(cluster), 5u);
    EXPECT_EQ(pusher.state().lastError, "");
    // Declared after the pusher, so it is released before the pusher is destroyed; a line logged
    // during the stop would otherwise wait on it forever.
    std::lock_guard lock(logMutex);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](auto& l) { return l.starts_with("Mirror connected"); }), 2);
}

// A record the server refuses (here by a constraint of the test's own) does not block the queue:
// after a few refusals the batch is split, the refused record is parked with the server's
// message and the rest ship.
TEST(MirrorPusher, ARecordTheServerRefusesIsParkedAndTheRestShip) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    {
        // The constraint has to be in place before the pusher exists, or BAD could reach the
        // server first, and ALTER TABLE needs the table to be there already.
        PGconn* server = PQconnectdb((cluster.connectionString() + " password=secret").c_str());
        prepareServerSchema(server, "norvsync");
        PQclear(PQexec(server, "ALTER TABLE norvsync.changes ADD CONSTRAINT no_bad CHECK (key <> 'BAD')"));
        PQfinish(server);
    }
    MemoryOutbox outbox;
    for (const char* key : {"A", "B", "BAD", "C", "D"}) outbox.add(key);
    MirrorPusher pusher({cluster.connectionString() + " password=secret", "norvsync"}, outbox.access(),
                        [](const std::string&) {}, kShortPauses);
    ASSERT_TRUE(eventually([&] { return outbox.size() == 0; }));
    EXPECT_EQ(onServer(cluster), 4u);
    const auto parked = outbox.parked();
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].change.key, "BAD");
    EXPECT_NE(parked[0].note.find("the server refused it: ERROR:  new row for relation \"changes\" violates check constraint \"no_bad\""),
              std::string::npos) << parked[0].note;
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

// A server that takes the connection but never answers must not hold up a stop.
TEST(MirrorPusher, StopsAtOnceWhileTheServerNeverAnswers) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose a free one at bind; getsockname below reads it back
    // into the same struct for the connection string.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the handshake; nobody answers
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    MemoryOutbox outbox;
    outbox.add("A");
    auto pusher = std::make_unique<MirrorPusher>(
        MirrorConfig{"host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " user=norv dbname=norv",
                     "norvsync"},
        outbox.access(), [](const std::string&) {}, kShortPauses);
    std::this_thread::sleep_for(200ms);  // well inside the connection attempt
    // Destroying the pusher on another thread lets the test time it: a stop that takes longer than
    // 5 seconds is reported as a failure, and the wait after it keeps the socket open until the
    // pusher is gone.
    auto stopping = std::async(std::launch::async, [&] { pusher.reset(); });
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
    stopping.wait();
    ::close(listener);
    EXPECT_EQ(outbox.size(), 1u);
}

}  // namespace
}  // namespace norv
