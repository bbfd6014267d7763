#pragma once
// One maker per store type, so that one typed suite runs against every store.

#include "NorvSyncLib/memory/MockSyncStore.hpp"
#include "NorvSyncLib/memory/SimulatedSyncStore.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "testutil/Await.hpp"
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
        return std::make_unique<DataStore>(home.path() + "/orbwell.store", std::make_unique<QueryEngine>());
    }
};

// A device whose sync tasks never reach anyone: only its local copy matters here.
struct SimulatedStoreMaker {
    std::unique_ptr<SyncStore> make(asio::any_io_executor executor) {
        auto backing = std::make_shared<SharedSyncBacking>(executor, std::chrono::milliseconds(1));
        return std::make_unique<SimulatedSyncStore>(std::move(executor), "device", std::move(backing));
    }
};

// A typed test's store, made by its Maker, on a pool of two threads.
template <class Maker>
class TypedStoreTest : public ::testing::Test {
protected:
    asio::thread_pool pool_{2};
    Maker maker_;
    std::unique_ptr<SyncStore> store_ = maker_.make(pool_.get_executor());

    template <class T>
    T run(asio::awaitable<T> operation) {
        return await(pool_, std::move(operation));
    }
};

using AllStoreMakers = ::testing::Types<MockStoreMaker, DataStoreMaker>;
// The stores that keep transactions (the simulated one keeps no sessions).
using TransactionStoreMakers = ::testing::Types<MockStoreMaker, DataStoreMaker, SimulatedStoreMaker>;

}  // namespace norv::test
