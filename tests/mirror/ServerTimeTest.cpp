// Time is the server's: real daemons whose clocks are wrong (libfaketime) against a real
// PostgreSQL. A device measures its clock against the server's on each connection and stamps in
// the server's time, so a clock ahead or behind neither wins what it should not nor waits for
// anything; a boot with a wrong clock costs nothing once the clock is right again; changes made
// offline while the clock was set differently keep their true order.

#include "NorvSyncLib/store/HybridClock.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/Records.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::holds;
using test::isParked;
using test::mirrorRecord;
using test::MirrorDevice;

const char* const kUnreachable = "host=/nonexistent dbname=norv user=norv";

std::string key(int n) { return test::numberedKey("0000000E", n); }

// The settings of a device verifying every second, its clock moved by `offset` ("+365d", "-2h").
std::map<std::string, std::string> clockedAt(const std::string& offset) {
    std::map<std::string, std::string> settings{{"NORV_MIRROR_VERIFY", "1"}};
    if (!offset.empty()) settings.merge(*test::clockMovedBy(offset));
    return settings;
}

// Restarts the device against `mirror` (the cluster, or no server), its clock moved by `offset`.
void restart(MirrorDevice& device, const std::string& mirror, const std::string& offset) {
    device.stop();
    auto settings = clockedAt(offset);
    settings["NORV_MIRROR"] = mirror;
    for (const auto& [name, value] : settings) device.environment()[name] = value;
    for (const char* name : {"LD_PRELOAD", "FAKETIME"}) {
        if (!settings.count(name)) device.environment().erase(name);
    }
    device.start();
}

// The stamp's time against the real time now, in minutes.
double minutesFromNow(const std::string& stamp) {
    auto parsed = Stamp::parse(stamp);
    return parsed ? static_cast<double>(parsed->wallMillis - HybridClock::systemWallMillis()) / 60000.0 : 1e9;
}

class ServerTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::clockMovedBy("+0")) GTEST_SKIP() << "no libfaketime here (or beside ThreadSanitizer)";
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
    }
    bool reachesBoth(MirrorDevice& a, MirrorDevice& b, const std::string& uuid, const std::string& desc) {
        return eventually([&] { return holds(a, uuid, desc) && holds(b, uuid, desc); }, 30s);
    }
    std::unique_ptr<test::PostgresCluster> cluster_;
};

// A clock a year ahead (a board without a real-time clock) writes in the server's time: what it
// writes reaches the others at once, drags no clock, and its status says how far off it is.
TEST_F(ServerTime, AClockAYearAheadWritesInTheServersTime) {
    MirrorDevice ahead(*cluster_, clockedAt("+365d")), other(*cluster_, clockedAt(""));
    ASSERT_TRUE(ahead.upsert(mirrorRecord(key(1), "Written a year ahead")));
    EXPECT_TRUE(reachesBoth(ahead, other, key(1), "Written a year ahead"));
    EXPECT_FALSE(isParked(other, "ahead"));
    EXPECT_LT(std::abs(minutesFromNow(test::stampInStore(ahead.home().storePath(), key(1)))), 1.0);
    EXPECT_EQ(ahead.mirrorState().clock, "this clock is 365 days ahead of the server's");
    EXPECT_FALSE(other.mirrorState().clock.has_value());
    ASSERT_TRUE(other.upsert(mirrorRecord(key(2), "Written in time")));
    EXPECT_TRUE(reachesBoth(ahead, other, key(2), "Written in time"));
    EXPECT_LT(std::abs(minutesFromNow(test::stampInStore(other.home().storePath(), key(2)))), 1.0);
}

// One boot a year ahead with the server away stamps what it writes a year ahead and saves the
// clock so; back with the clock right, the device comes back to the server's time and stamps those
// changes anew: they reach the other device, and a later edit there wins over them.
TEST_F(ServerTime, OneBootAYearAheadCostsNothingOnceTheClockIsRight) {
    MirrorDevice booted(*cluster_, clockedAt("")), other(*cluster_, clockedAt(""));
    restart(booted, kUnreachable, "+365d");
    ASSERT_TRUE(booted.upsert(mirrorRecord(key(1), "Written in the bad boot")));
    EXPECT_GT(minutesFromNow(test::stampInStore(booted.home().storePath(), key(1))), 364.0 * 24 * 60);
    restart(booted, cluster_->connectionString(), "");

    EXPECT_TRUE(reachesBoth(booted, other, key(1), "Written in the bad boot"));
    EXPECT_LT(std::abs(minutesFromNow(test::stampInStore(booted.home().storePath(), key(1)))), 1.0);
    ASSERT_TRUE(other.upsert(mirrorRecord(key(1), "Edited later on the other device")));
    EXPECT_TRUE(reachesBoth(booted, other, key(1), "Edited later on the other device"));
    ASSERT_TRUE(booted.upsert(mirrorRecord(key(2), "Written after the boot")));
    EXPECT_TRUE(reachesBoth(booted, other, key(2), "Written after the boot"));
    EXPECT_FALSE(isParked(other, "ahead"));
}

// A clock two hours slow (a hardware clock kept in local time, with dual boot) takes every change
// of the others, none parked, and stamps its own in the server's time.
TEST_F(ServerTime, AClockTwoHoursSlowReceivesEverything) {
    MirrorDevice slow(*cluster_, clockedAt("-2h")), other(*cluster_, clockedAt(""));
    ASSERT_TRUE(other.upsert(mirrorRecord(key(1), "From the other device")));
    EXPECT_TRUE(reachesBoth(slow, other, key(1), "From the other device"));
    EXPECT_FALSE(isParked(slow, "ahead"));
    ASSERT_TRUE(slow.upsert(mirrorRecord(key(2), "From the slow device")));
    EXPECT_TRUE(reachesBoth(slow, other, key(2), "From the slow device"));
    EXPECT_LT(std::abs(minutesFromNow(test::stampInStore(slow.home().storePath(), key(2)))), 1.0);
    EXPECT_EQ(slow.mirrorState().clock, "this clock is 2 h behind the server's");
}

// A clock 50 minutes fast wins no edit it made first: the other device's later edit of the same
// member wins everywhere, and no clock is dragged ahead.
TEST_F(ServerTime, AClockFiftyMinutesFastWinsNoLaterEdit) {
    MirrorDevice fast(*cluster_, clockedAt("+50m")), other(*cluster_, clockedAt(""));
    ASSERT_TRUE(fast.upsert(mirrorRecord(key(1), "Created")));
    ASSERT_TRUE(reachesBoth(fast, other, key(1), "Created"));
    ASSERT_TRUE(fast.upsert(mirrorRecord(key(1), "Edited first, on the fast clock")));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(other.upsert(mirrorRecord(key(1), "Edited later, on a clock that is right")));
    EXPECT_TRUE(reachesBoth(fast, other, key(1), "Edited later, on a clock that is right"));
    EXPECT_LT(std::abs(minutesFromNow(test::stampInStore(other.home().storePath(), key(1)))), 1.0);
    EXPECT_EQ(fast.mirrorState().clock, "this clock is 50 min ahead of the server's");
}

// A change made offline after the clock was set two hours back (a dual boot) was stamped two
// hours early; when the device reconnects and measures the server's time again, it is moved by
// the difference, so that it wins over an edit the other device made before it.
TEST_F(ServerTime, ChangesMadeOfflineAfterTheClockWasSetBackKeepTheirTrueOrder) {
    MirrorDevice moved(*cluster_, clockedAt("")), other(*cluster_, clockedAt(""));
    ASSERT_TRUE(other.upsert(mirrorRecord(key(1), "Created")));
    ASSERT_TRUE(reachesBoth(moved, other, key(1), "Created"));
    restart(moved, kUnreachable, "-2h");
    ASSERT_TRUE(other.upsert(mirrorRecord(key(1), "Edited first, on the other device")));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(moved.upsert(mirrorRecord(key(1), "Edited later, offline, two hours set back")));
    restart(moved, cluster_->connectionString(), "-2h");
    EXPECT_TRUE(reachesBoth(moved, other, key(1), "Edited later, offline, two hours set back"));
    EXPECT_LT(std::abs(minutesFromNow(test::stampInStore(moved.home().storePath(), key(1)))), 1.0);
}

}  // namespace
}  // namespace norv
