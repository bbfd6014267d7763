#include "NorvSyncLib/memory/MockSyncError.hpp"
#include "NorvSyncLib/memory/SyncPair.hpp"
#include "testutil/Await.hpp"
#include "testutil/Records.hpp"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::transaction;

class SimulatedSync : public ::testing::Test {
protected:
    asio::thread_pool pool_{2};
    SyncPair pair_{pool_.get_executor(), 10ms};
    SimulatedSyncStore& a_ = *pair_.deviceA;
    SimulatedSyncStore& b_ = *pair_.deviceB;

    template <class T>
    T run(asio::awaitable<T> operation) {
        return test::await(pool_, std::move(operation));
    }
    bool inShared(const std::string& uuid) { return run(pair_.backing->readAll()).count(uuid) > 0; }
    std::string descOn(SimulatedSyncStore& device, const std::string& uuid) {
        auto record = run(device.get(uuid));
        return record ? record->desc : "<absent>";
    }
    TransactionDTO described(const std::string& uuid, const std::string& desc) {
        auto record = transaction(uuid, "2024-01-01");
        record.desc = desc;
        return record;
    }
};

TEST_F(SimulatedSync, PairAppliesItsDelayAndNamesItsDevices) {
    EXPECT_EQ(run(pair_.backing->syncDelay()), 10ms);
    EXPECT_EQ(a_.deviceID(), "deviceA");
    EXPECT_EQ(b_.deviceID(), "deviceB");
    SharedSyncBacking fresh(pool_.get_executor());
    EXPECT_EQ(run(fresh.syncDelay()), 100ms);
    EXPECT_FALSE(run(fresh.isPartitioned()));
}

TEST_F(SimulatedSync, WriteIsLocalFirstThenEverywhereAfterSync) {
    run(a_.upsert(described("K", "v1")));
    EXPECT_EQ(descOn(a_, "K"), "v1");
    EXPECT_EQ(descOn(b_, "K"), "<absent>");
    run(pair_.waitForSync());
    EXPECT_EQ(descOn(b_, "K"), "v1");
    EXPECT_TRUE(inShared("K"));

    EXPECT_TRUE(run(b_.delete_("K")));
    EXPECT_EQ(descOn(a_, "K"), "v1");  // stale until refreshed
    run(pair_.waitForSync());
    EXPECT_EQ(descOn(a_, "K"), "<absent>");
}

TEST_F(SimulatedSync, WritesDuringPartitionAreNeverSent) {
    run(pair_.partition());
    run(a_.upsert(described("K", "cut off")));
    EXPECT_EQ(descOn(a_, "K"), "cut off");
    run(pair_.heal());
    run(a_.drainSyncTasks());
    EXPECT_FALSE(inShared("K"));
    run(pair_.waitForSync());
    EXPECT_EQ(descOn(a_, "K"), "<absent>");
}

TEST_F(SimulatedSync, ChangeSentBeforePartitionStillLands) {
    run(pair_.backing->setSyncDelay(40ms));
    run(a_.upsert(described("K", "in flight")));
    run(pair_.partition());
    EXPECT_FALSE(inShared("K"));
    run(a_.drainSyncTasks());
    EXPECT_TRUE(inShared("K"));
}

TEST_F(SimulatedSync, DeleteOfRecordNotInLocalCopySendsNothing) {
    run(pair_.backing->apply(SyncChange::upsert(described("K", "shared only"))));
    EXPECT_FALSE(run(a_.delete_("K")));
    run(a_.drainSyncTasks());
    EXPECT_TRUE(inShared("K"));
}

TEST_F(SimulatedSync, SameKeyOnBothDevicesEndsWithTheLastToLand) {
    run(pair_.backing->setSyncDelay(40ms));
    run(a_.upsert(described("K", "from A, lands last")));
    run(pair_.backing->setSyncDelay(10ms));
    run(b_.upsert(described("K", "from B, lands first")));
    run(pair_.waitForSync());
    EXPECT_EQ(descOn(a_, "K"), "from A, lands last");
    EXPECT_EQ(descOn(b_, "K"), "from A, lands last");
}

TEST_F(SimulatedSync, NewDeviceSeesNothingBeforeItsFirstPull) {
    run(pair_.backing->apply(SyncChange::upsert(described("K", "old"))));
    SimulatedSyncStore late(pool_.get_executor(), "deviceC", pair_.backing);
    EXPECT_TRUE(run(late.list(std::nullopt)).empty());
    run(late.pull());
    EXPECT_EQ(run(late.list(std::nullopt)).size(), 1u);
    EXPECT_EQ(run(late.stats()).totalCount, 1);
}

TEST_F(SimulatedSync, ArmedErrorFailsTheUpsertAndSessionOperationsLeaveItArmed) {
    run(a_.setError(std::make_exception_ptr(MockSyncError::networkUnavailable())));
    EXPECT_TRUE(run(a_.listSessions()).empty());
    run(a_.upsertSession(test::session("S")));
    EXPECT_FALSE(run(a_.getSession("S")));
    EXPECT_FALSE(run(a_.deleteSession("S")));
    EXPECT_TRUE(run(a_.listSessions()).empty());
    try {
        run(a_.upsert(described("K", "refused")));
        ADD_FAILURE() << "the armed error was not thrown";
    } catch (const MockSyncError& error) {
        EXPECT_STREQ(error.what(), "Network unavailable");
    }
    run(pair_.waitForSync());
    EXPECT_EQ(descOn(a_, "K"), "<absent>");
    EXPECT_FALSE(inShared("K"));
}

TEST_F(SimulatedSync, DrainWaitsOnlyForTasksRecordedWhenItBegan) {
    // The drain is started on the pool and enters the device's strand on its own; the pause gives
    // it ample time to record its list before K2 exists, and K2's delay outlasts K1's by far.
    run(pair_.backing->setSyncDelay(300ms));
    run(a_.upsert(described("K1", "first")));
    auto drain = asio::co_spawn(pool_, a_.drainSyncTasks(), asio::use_future);
    std::this_thread::sleep_for(50ms);
    run(pair_.backing->setSyncDelay(1500ms));
    run(a_.upsert(described("K2", "during the drain")));  // runs while the drain waits
    drain.get();
    EXPECT_TRUE(inShared("K1"));
    EXPECT_FALSE(inShared("K2"));
    run(a_.drainSyncTasks());  // the list was emptied: nothing to wait for
    EXPECT_FALSE(inShared("K2"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!inShared("K2") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(inShared("K2"));  // still ran to completion
}

}  // namespace
}  // namespace norv
