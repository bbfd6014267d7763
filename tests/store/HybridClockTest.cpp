#include "NorvSyncLib/store/HybridClock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace norv {
namespace {

TEST(HybridClock, StampsRiseWhenTheWallClockStandsStillOrGoesBack) {
    std::int64_t wall = 1000;
    HybridClock clock("A", [&] { return wall; });
    std::vector<Stamp> stamps;
    // The clock reads wall by reference, so each assignment moves its time. While the time stalls
    // or falls back the counter has to rise; at 2000 it restarts from 0.
    for (std::int64_t next : {1000, 1000, 999, 500, 1001, 1001, 2000}) {
        wall = next;
        stamps.push_back(clock.tick());
    }
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i - 1], stamps[i]) << i;
    EXPECT_EQ(stamps.back(), (Stamp{2000, 0, "A"}));
}

TEST(HybridClock, ADeviceBehindStampsAfterWhatItHasSeen) {
    HybridClock behind("B", [] { return std::int64_t{1000}; });
    const Stamp fromAhead{5000, 7, "A"};
    behind.observe(fromAhead);
    EXPECT_GT(behind.tick(), fromAhead);
    behind.observe(Stamp{10, 0, "C"});  // an older stamp moves nothing
    // The first tick gave counter 8, one past the observed 7; the older stamp changed nothing, so
    // this one gives 9.
    EXPECT_EQ(behind.tick(), (Stamp{5000, 9, "B"}));
}

// A full counter carries into the time part: stamps keep rising and never wrap to a smaller one.
TEST(HybridClock, AFullCounterCarriesIntoTheTimeAndNeverWraps) {
    HybridClock clock("A", [] { return std::int64_t{1000}; });
    clock.observe(Stamp{5000, UINT32_MAX - 1, "B"});
    const Stamp last = clock.tick(), carried = clock.tick(), next = clock.tick();
    EXPECT_EQ(last, (Stamp{5000, UINT32_MAX, "A"}));
    EXPECT_EQ(carried, (Stamp{5001, 0, "A"}));
    EXPECT_LT(carried, next);
    EXPECT_LT(last.text(), carried.text());
}

// Time is the server's: stamps come from the wall clock corrected by the offset measured against
// it, and what is ahead is judged in that time. A clock far ahead of it comes back to it.
TEST(HybridClock, StampsAndJudgementsAreInTheServersTime) {
    HybridClock clock("A", [] { return std::int64_t{10'000'000}; });
    EXPECT_FALSE(clock.isFarAhead(Stamp{10'000'000 + HybridClock::kLargestSkewMillis, 0, "B"}));
    EXPECT_TRUE(clock.isFarAhead(Stamp{10'000'001 + HybridClock::kLargestSkewMillis, 0, "B"}));
    clock.setServerOffset(2 * 3600 * 1000);  // this wall clock is two hours slow
    EXPECT_FALSE(clock.isFarAhead(Stamp{10'000'000 + 2 * 3600 * 1000, 0, "B"}));
    EXPECT_EQ(clock.tick(), (Stamp{10'000'000 + 2 * 3600 * 1000, 0, "A"}));
    EXPECT_EQ(clock.rawWallNow(), 10'000'000);

    clock.setServerOffset(-365LL * 24 * 3600 * 1000);  // after a year-ahead boot
    EXPECT_TRUE(clock.comeBackIfFarAhead());
    EXPECT_EQ(clock.tick(), (Stamp{10'000'000 - 365LL * 24 * 3600 * 1000, 1, "A"}));
    EXPECT_FALSE(clock.comeBackIfFarAhead());
}

TEST(HybridClock, TextOrderIsStampOrderAndReadsBack) {
    // From 0xfffff to 0x100000 the time gains a hex digit, so the texts sort correctly only with
    // zero padding.
    std::vector<Stamp> stamps = {{0, 0, "A"}, {1, 0, "A"}, {1, 1, "A"}, {1, 1, "B"}, {0xfffff, 0, "A"},
                                 {0x100000, 0, "A"}, {1700000000000, 4294967295u, "device-9"}};
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_LT(stamps[i - 1], stamps[i]);
        EXPECT_LT(stamps[i - 1].text(), stamps[i].text()) << stamps[i - 1].text() << " " << stamps[i].text();
    }
    for (const auto& stamp : stamps) EXPECT_EQ(Stamp::parse(stamp.text()), stamp);
    // In turn: empty, no device, time not padded, wrong separator, and a g among the hex digits.
    for (const char* bad : {"", "0018c5f4a3b2e.00000000.", "18c5f4a3b2e.00000000.A", "0018c5f4a3b2e-00000000.A",
                            "0018c5f4a3b2g.00000000.A"}) {
        EXPECT_FALSE(Stamp::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace norv
