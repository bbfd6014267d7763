// The watcher must hear every write to the store's files, those that come after it started and
// those that replace the store included, and nothing of the directory's other files.

#include "NorvSyncLib/sqlite/RemoteChangeWatcher.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;

class RemoteChangeWatcherTest : public ::testing::Test {
protected:
    test::TempHome home_;
    std::string store_ = home_.path() + "/data.store";
    std::atomic<int> calls_{0};

    static void append(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::app) << text;
    }

    // Waits until the watcher has called since `before`, then until a burst's calls are over.
    bool heardSince(int before) {
        const bool heard = test::eventually([&] { return calls_ > before; }, 3s);
        std::this_thread::sleep_for(100ms);
        return heard;
    }
    bool silentFor(std::chrono::milliseconds span) {
        const int before = calls_;
        std::this_thread::sleep_for(span);
        return calls_ == before;
    }
};

TEST_F(RemoteChangeWatcherTest, HearsWritesToTheStoresFilesOldNewAndReplaced) {
    append(store_, "first");
    RemoteChangeWatcher watcher(store_, [this] { ++calls_; });

    append(store_, "a write");
    EXPECT_TRUE(heardSince(0)) << "a write to the store file";

    int before = calls_;
    append(store_ + "-wal", "a log that came later");
    ASSERT_TRUE(heardSince(before)) << "the log's creation";
    before = calls_;
    append(store_ + "-wal", "a write to it");
    EXPECT_TRUE(heardSince(before)) << "a write to a file that came after the watch began";

    before = calls_;
    append(home_.path() + "/restored", "a copy");
    ASSERT_EQ(std::rename((home_.path() + "/restored").c_str(), store_.c_str()), 0);
    ASSERT_TRUE(heardSince(before)) << "the store replaced";
    before = calls_;
    append(store_, "a write to the new file");
    EXPECT_TRUE(heardSince(before)) << "a write to the store that replaced the old one";

    append(home_.path() + "/other.txt", "not the store");
    append(home_.path() + "/data.sto", "nor this");
    EXPECT_TRUE(silentFor(300ms)) << "a write to another file of the directory";
}

}  // namespace
}  // namespace norv
