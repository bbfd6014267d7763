// The search rule, the same in every store: a transaction is kept when the lower-cased text of
// its desc, raw, cat, sub or account contains the lower-cased search text. Lower-casing is the
// full default mapping (final sigma by context, U+0130 to "i" + combining dot above), and texts
// are compared in canonical composed form.

#include "testutil/Await.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreMakers.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

struct SearchCase {
    const char* stored;
    const char* search;
    bool found;
};

const SearchCase kSearchCases[] = {
    {"Coffee Shop", "coffee", true},
    {"coffee shop", "COFFEE SHOP", true},
    {"Coffee", "tea", false},
    {"\xCE\xBA\xCE\xB1\xCF\x86\xCE\xAD\xCF\x82", "\xCE\x9A\xCE\x91\xCE\xA6\xCE\x88\xCE\xA3", true},  // καφές / ΚΑΦΈΣ
    {"\xCE\x9A\xCE\x91\xCE\xA6\xCE\x88\xCE\xA3 \xCE\xBA\xCE\xB1\xCE\xB9", "\xCE\xBA\xCE\xB1\xCF\x86\xCE\xAD\xCF\x82", true},  // ΚΑΦΈΣ και / καφές
    {"\xCE\x9F\xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x83\xCE\xBF", true},           // ΟΣΟ / οσο: inside a word, σ
    {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", false},  // ΟΔΟΣ / οδοσ: at the end, ς
    {"\xC4\xB0zmir", "i\xCC\x87zmir", true},                            // İzmir / i̇zmir
    {"istanbul", "\xC4\xB0", false},                                      // İ lower-cases to i + dot, not to i
    {"\xC4\xB0STANBUL", "\xC4\xB0stanbul", true},
    {"cafe\xCC\x81", "CAF\xC3\x89", true},                               // decomposed é / precomposed É
    {"caf\xC3\xA9", "cafe\xCC\x81", true},                               // precomposed é / decomposed é
    {"caf\xC3\xA9", "cafe", false},
    {"\xC3\x89" "COLE", "\xC3\xA9" "cole", true},
    {"Stra\xC3\x9F" "e", "STRASSE", false},                              // lower-casing is not case folding
    {"\xE2\x84\xAA" "elvin", "kelvin", true},                            // KELVIN SIGN lower-cases to k
};

template <class Maker>
class SearchContract : public ::testing::Test {
protected:
    asio::thread_pool pool_{2};
    Maker maker_;
    std::unique_ptr<SyncStore> store_ = maker_.make(pool_.get_executor());

    template <class T>
    T run(asio::awaitable<T> operation) {
        return test::await(pool_, std::move(operation));
    }
};

TYPED_TEST_SUITE_P(SearchContract);

// Each case's text is stored in turn in each searched field, the other fields holding nothing
// that matches.
TYPED_TEST_P(SearchContract, EveryFieldBySameRule) {
    using Field = std::string TransactionDTO::*;
    const Field fields[] = {&TransactionDTO::desc, &TransactionDTO::raw, &TransactionDTO::cat, &TransactionDTO::sub,
                            &TransactionDTO::account};
    int n = 0;
    for (const auto& c : kSearchCases) {
        for (Field field : fields) {
            char key[40];
            std::snprintf(key, sizeof key, "00000000-0000-4000-8000-%012d", ++n);
            auto record = test::transaction(key, "2024-03-07", -1, "-", "-");
            record.raw = record.desc = record.sub = "-";
            record.*field = c.stored;
            this->run(this->store_->upsert(record));
            auto listed = this->run(this->store_->list(Request::Params{.search = c.search}));
            EXPECT_EQ(listed.size(), c.found ? 1u : 0u) << "'" << c.stored << "' searched as '" << c.search << "'";
            EXPECT_TRUE(this->run(this->store_->delete_(key)));
        }
    }
}

REGISTER_TYPED_TEST_SUITE_P(SearchContract, EveryFieldBySameRule);
INSTANTIATE_TYPED_TEST_SUITE_P(Stores, SearchContract, test::TransactionStoreMakers);

}  // namespace
}  // namespace norv
