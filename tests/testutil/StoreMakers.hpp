#pragma once
// One maker per store type, so that one typed suite runs against every store.

#include "NorvSyncLib/memory/MockSyncStore.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace norv::test {

struct MockStoreMaker {
    std::unique_ptr<SyncStore> make(asio::any_io_executor executor) {
        return std::make_unique<MockSyncStore>(std::move(executor));
    }
};

struct DataStoreMaker {
    TempHome home;
    std::unique_ptr<SyncStore> make(asio::any_io_executor) {
        return std::make_unique<DataStore>(home.path() + "/orbwell.store");
    }
};

using AllStoreMakers = ::testing::Types<MockStoreMaker, DataStoreMaker>;

}  // namespace norv::test
