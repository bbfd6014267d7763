// What the store contract promises, written once and run against every store.

#include "NorvSyncLib/memory/MockSyncStore.hpp"
#include "testutil/Await.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreMakers.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

// The base fixture supplies store_ and run; the tests reach both through this->, because the base
// depends on the template parameter and plain names would not be looked up in it.
template <class Maker>
class StoreContract : public test::TypedStoreTest<Maker> {};

TYPED_TEST_SUITE_P(StoreContract);

// Upper-case UUIDs that differ in the last four digits. The tests expect a key back exactly as
// written, letter case included.
constexpr const char* kKeyA = "0A8F5C3E-1111-4222-8333-444455556666";
constexpr const char* kKeyB = "0A8F5C3E-1111-4222-8333-444455557777";
constexpr const char* kKeyC = "0A8F5C3E-1111-4222-8333-444455558888";

// Absent keys give an empty optional or false instead of throwing, and an empty store lists
// nothing.
TYPED_TEST_P(StoreContract, MissingRecordsAreNotErrors) {
    auto& store = *this->store_;
    EXPECT_FALSE(this->run(store.get(kKeyA)));
    EXPECT_FALSE(this->run(store.delete_(kKeyA)));
    EXPECT_FALSE(this->run(store.getSession(kKeyA)));
    EXPECT_FALSE(this->run(store.deleteSession(kKeyA)));
    EXPECT_TRUE(this->run(store.list(std::nullopt)).empty());
    EXPECT_TRUE(this->run(store.listSessions()).empty());
}

TYPED_TEST_P(StoreContract, UpsertCreatesThenReplaces) {
    auto& store = *this->store_;
    auto record = test::transaction(kKeyA, "2024-03-07", -2.5);
    record.balance = 10;
    this->run(store.upsert(record));
    record.desc = "Changed";
    // The second upsert must replace the whole record: a store that merged fields would keep the
    // old balance of 10.
    record.balance.reset();
    this->run(store.upsert(record));
    auto stored = this->run(store.get(kKeyA));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->uuid, kKeyA);
    EXPECT_EQ(stored->date, "2024-03-07");
    EXPECT_EQ(stored->desc, "Changed");
    // -2.5 has an exact binary form, so plain equality can hold after a round trip through
    // storage.
    EXPECT_EQ(stored->amount, -2.5);
    EXPECT_FALSE(stored->balance);
    EXPECT_EQ(stored->tags, std::vector<std::string>{"tag"});
    EXPECT_EQ(this->run(store.list(std::nullopt)).size(), 1u);
    EXPECT_TRUE(this->run(store.delete_(kKeyA)));
    EXPECT_FALSE(this->run(store.get(kKeyA)));
}

TYPED_TEST_P(StoreContract, ListsNewestDateFirst) {
    auto& store = *this->store_;
    // Inserted as January, March, then the December before, so that neither insertion order, its
    // reverse nor key order gives the expected B, A, C.
    this->run(store.upsert(test::transaction(kKeyA, "2024-01-15")));
    this->run(store.upsert(test::transaction(kKeyB, "2024-03-01")));
    this->run(store.upsert(test::transaction(kKeyC, "2023-12-31")));
    std::vector<std::string> order;
    for (const auto& record : this->run(store.list(std::nullopt))) order.push_back(record.uuid);
    EXPECT_EQ(order, (std::vector<std::string>{kKeyB, kKeyA, kKeyC}));
}

TYPED_TEST_P(StoreContract, StatisticsOfAnEmptyStore) {
    auto stats = this->run(this->store_->stats());
    EXPECT_EQ(stats.totalCount, 0);
    EXPECT_EQ(stats.totalDebits, 0);
    EXPECT_EQ(stats.totalCredits, 0);
    EXPECT_TRUE(stats.categories.empty());
    EXPECT_TRUE(stats.accounts.empty());
    // With no records there is no range at all, not one with empty dates.
    EXPECT_FALSE(stats.dateRange);
}

TYPED_TEST_P(StoreContract, SessionsRoundTripWithSteps) {
    auto& store = *this->store_;
    this->run(store.upsertSession(test::session(kKeyA, {test::step(kKeyB, 0, kKeyA)}, "First")));
    auto stored = this->run(store.getSession(kKeyA));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "First");
    ASSERT_EQ(stored->steps.size(), 1u);
    EXPECT_EQ(stored->steps[0].id, kKeyB);
    // Compared as text, so it has to come back character for character; the value is the one
    // test::step fills in.
    EXPECT_EQ(stored->steps[0].scopeJSON, "{\"q\":1}");
    EXPECT_EQ(this->run(store.listSessions()).size(), 1u);
    EXPECT_TRUE(this->run(store.deleteSession(kKeyA)));
    EXPECT_FALSE(this->run(store.getSession(kKeyA)));
}

// A test defined above but left out of this list makes GoogleTest stop with an error.
REGISTER_TYPED_TEST_SUITE_P(StoreContract, MissingRecordsAreNotErrors, UpsertCreatesThenReplaces, ListsNewestDateFirst,
                            StatisticsOfAnEmptyStore, SessionsRoundTripWithSteps);

INSTANTIATE_TYPED_TEST_SUITE_P(Stores, StoreContract, test::AllStoreMakers);

}  // namespace
}  // namespace norv
