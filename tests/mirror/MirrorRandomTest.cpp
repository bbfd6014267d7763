// Three mirrored devices under random edits and deletions on all of them while the server stops
// and starts and a daemon is killed and restarted: in the end all stores are identical and equal
// to the server. CI runs a short fixed-seed run; NORV_MIRROR_RANDOM_SEED and
// NORV_MIRROR_RANDOM_ROUNDS (make soak-mirror) run others by hand.

#include "testutil/Eventually.hpp"
#include "testutil/MirrorDevice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::MirrorDevice;
using test::RecordMap;

unsigned setting(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

std::string key(unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000006-0000-4000-8000-%012u", n);
    return text;
}

// What happens around one round of edits.
enum class Trouble { serverDown, deviceKilled, none };

class MirrorRandom : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
        for (int i = 0; i < 3; ++i) devices_.push_back(std::make_unique<MirrorDevice>(*cluster_, kVerifyOften));
    }

    // A few dozen edits and deletions of a pool of records, each on a random running device.
    void editAtRandom(std::mt19937& random, unsigned round, int skipped) {
        constexpr unsigned kRecords = 300, kEdits = 60;
        for (unsigned edit = 0; edit < kEdits; ++edit) {
            int on = static_cast<int>(random() % devices_.size());
            if (on == skipped) on = (on + 1) % static_cast<int>(devices_.size());
            const std::string uuid = key(random() % kRecords);
            if (random() % 5 == 0) {
                devices_[on]->remove(uuid);  // false when it was not there: fine
                continue;
            }
            auto record = test::mirrorRecord(uuid, "round " + std::to_string(round) + " edit " + std::to_string(edit));
            record.amount = -static_cast<double>(random() % 100000) / 100;
            ASSERT_TRUE(devices_[on]->upsert(record));
        }
    }

    const std::map<std::string, std::string> kVerifyOften{{"NORV_MIRROR_VERIFY", "2"}};
    std::unique_ptr<test::PostgresCluster> cluster_;
    std::vector<std::unique_ptr<MirrorDevice>> devices_;
};

TEST_F(MirrorRandom, ThreeDevicesConvergeWhateverHappens) {
    const unsigned seed = setting("NORV_MIRROR_RANDOM_SEED", 20261217), rounds = setting("NORV_MIRROR_RANDOM_ROUNDS", 4);
    std::cout << "seed " << seed << ", " << rounds << " rounds\n";
    std::mt19937 random(seed);
    for (unsigned round = 0; round < rounds; ++round) {
        const auto trouble = static_cast<Trouble>(random() % 3);
        const int victim = static_cast<int>(random() % devices_.size());
        if (trouble == Trouble::serverDown) cluster_->stop();
        if (trouble == Trouble::deviceKilled) devices_[victim]->kill();
        editAtRandom(random, round, trouble == Trouble::deviceKilled ? victim : -1);
        if (trouble == Trouble::serverDown) cluster_->start();
        if (trouble == Trouble::deviceKilled) devices_[victim]->start();
    }
    const bool converged = test::eventually([&] {
        const RecordMap server = test::serverRecords(*cluster_);
        for (auto& device : devices_) {
            if (device->records() != server) return false;
        }
        return true;
    }, 90s);
    EXPECT_TRUE(converged) << "seed " << seed;
    for (auto& device : devices_) EXPECT_EQ(device->mirrorState().lastError, std::nullopt);
}

}  // namespace
}  // namespace norv
