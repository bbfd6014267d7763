// What every store that keeps transactions promises about listing, searching and statistics,
// written once and run against each of them.
//
// The search rule: a transaction is kept when the lower-cased text of its desc, raw, cat, sub or
// account contains the lower-cased search text. Lower-casing is the full default mapping (final
// sigma by context, U+0130 to "i" + combining dot above), and texts are compared in canonical
// composed form.

#include "testutil/Await.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreMakers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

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
class TransactionContract : public test::TypedStoreTest<Maker> {};

TYPED_TEST_SUITE_P(TransactionContract);

using test::key;

struct ListingCase {
    std::string name;
    Request::Params params;
    std::vector<int> keys;
};

const ListingCase kListingCases[] = {
    {"everything", {}, {7, 6, 5, 4, 3, 2, 1}},
    {"sameDayBounds", {.from = "2024-03-02", .to = "2024-03-02"}, {2}},
    {"toDayIncluded", {.from = "2024-03-05", .to = "2024-03-06"}, {6, 5}},
    {"unreadableFromIgnored", {.from = "yesterday", .to = "2024-03-02"}, {2, 1}},
    {"unreadableToIgnored", {.from = "2024-03-06", .to = "03/07/2024"}, {7, 6}},
    // 4's category is the decomposed form of the same text: canonically equivalent texts match.
    {"searchInCapitals", {.search = "CAF\xC3\x89"}, {4, 1}},
    {"searchLowerCasesNonAscii", {.search = "\xC3\xA9" "co"}, {3}},
    {"searchFindsCategoryAndAccount", {.search = "savINGS"}, {3}},
    {"tagOnlyWordFindsNothing", {.search = "holiday"}, {}},
    {"emptySearchFiltersNothing", {.search = ""}, {7, 6, 5, 4, 3, 2, 1}},
    {"categoryCaseSensitive", {.category = "food"}, {2}},
    {"categoryCanonicallyEquivalent", {.category = "Caf\xC3\xA9"}, {4}},
    {"emptyCategory", {.category = ""}, {3}},
    {"categoryWithLimitGivesFullPages", {.category = "Food", .limit = 2}, {7, 5}},
    {"categoryWithLimitAndOffset", {.category = "Food", .limit = 2, .offset = 2}, {1}},
    {"account", {.account = "Savings"}, {3}},
    // Both filters: whichever key holds fewer rows, the rows of both are listed.
    {"categoryInALargerAccount", {.category = "Food", .account = "Main", .limit = 2, .offset = 1}, {5, 1}},
    {"accountSmallerThanTheCategory", {.category = "Food", .account = "Savings"}, {}},
    {"searchWithBothFilters", {.search = "cole", .category = "", .account = "Savings"}, {3}},
    {"limitZero", {.limit = 0}, {}},
    {"negativeLimitAndOffset", {.limit = -3, .offset = -1}, {7, 6, 5, 4, 3, 2, 1}},
    {"offsetBeyondEnd", {.offset = 50}, {}},
};

TYPED_TEST_P(TransactionContract, ListingFiltersThenPagesNewestFirst) {
    auto withText = [](TransactionDTO t, std::string desc, std::vector<std::string> tags) {
        t.desc = std::move(desc);
        t.tags = std::move(tags);
        return t;
    };
    for (auto record : {
             withText(test::transaction(key(1), "2024-03-01", -1, "Food", "Main"), "Caf\xC3\xA9 Zurich", {}),
             withText(test::transaction(key(2), "2024-03-02", -1, "food", "Main"), "Bakery", {"holiday"}),
             withText(test::transaction(key(3), "2024-03-03", -1, "", "Savings"), "\xC3\x89" "COLE", {}),
             withText(test::transaction(key(4), "2024-03-04", -1, "Caf\x65\xCC\x81", "Main"), "Kiosk", {}),
             withText(test::transaction(key(5), "2024-03-05", -1, "Food", "Main"), "Market", {}),
             withText(test::transaction(key(6), "2024-03-06", -1, "Rent", "Main"), "Flat", {}),
             withText(test::transaction(key(7), "2024-03-07", -1, "Food", "Main"), "Grocer", {}),
         }) {
        this->run(this->store_->upsert(record));
    }
    for (const auto& c : kListingCases) {
        std::vector<std::string> listed, expected;
        for (const auto& record : this->run(this->store_->list(c.params))) listed.push_back(record.uuid);
        for (int n : c.keys) expected.push_back(key(n));
        EXPECT_EQ(listed, expected) << c.name;
    }
}

TYPED_TEST_P(TransactionContract, StatisticsOfSignedSumsDaysAndCanonicalTexts) {
    auto& store = *this->store_;
    this->run(store.upsert(test::transaction(key(1), "2024-03-05", -10.5, "food", "Main")));
    this->run(store.upsert(test::transaction(key(2), "2024-01-02", -4.5, "Food", "")));
    this->run(store.upsert(test::transaction(key(3), "2024-02-01", 0, "food", "Main")));
    this->run(store.upsert(test::transaction(key(4), "2024-02-10", 20.25, "Caf\xC3\xA9", "savings")));
    this->run(store.upsert(test::transaction(key(5), "2024-02-01", -0.1, "Cafe\xCC\x81", "Main")));
    this->run(store.upsert(test::transaction(key(6), "2024-02-01", 0.2, "\xC3\x89picerie", "Main")));
    auto stats = this->run(store.stats());
    EXPECT_EQ(stats.totalCount, 6);
    EXPECT_EQ(stats.totalDebits, -15.1);
    EXPECT_EQ(stats.totalCredits, 20.45);
    EXPECT_EQ(stats.categories, (std::vector<std::string>{"Caf\xC3\xA9", "Food", "food", "\xC3\x89picerie"}));
    EXPECT_EQ(stats.accounts, (std::vector<std::string>{"", "Main", "savings"}));
    ASSERT_TRUE(stats.dateRange);
    EXPECT_EQ(stats.dateRange->earliest, "2024-01-02");
    EXPECT_EQ(stats.dateRange->latest, "2024-03-05");
}

// Each case's text is stored in turn in each searched field, the other fields holding nothing
// that matches.
TYPED_TEST_P(TransactionContract, SearchesEveryFieldBySameRule) {
    using Field = std::string TransactionDTO::*;
    const Field fields[] = {&TransactionDTO::desc, &TransactionDTO::raw, &TransactionDTO::cat, &TransactionDTO::sub,
                            &TransactionDTO::account};
    int n = 0;
    for (const auto& c : kSearchCases) {
        for (Field field : fields) {
            auto record = test::transaction(key(++n), "2024-03-07", -1, "-", "-");
            record.raw = record.desc = record.sub = "-";
            record.*field = c.stored;
            this->run(this->store_->upsert(record));
            auto listed = this->run(this->store_->list(Request::Params{.search = c.search}));
            EXPECT_EQ(listed.size(), c.found ? 1u : 0u) << "'" << c.stored << "' searched as '" << c.search << "'";
            EXPECT_TRUE(this->run(this->store_->delete_(key(n))));
        }
    }
}

// Many keys at once: those found, in the order asked, whatever the case of the key; a key that
// is missing or does not read is passed over.
TYPED_TEST_P(TransactionContract, GetManyAnswersTheKeysFoundInTheOrderAsked) {
    for (int n : {1, 2, 3}) this->run(this->store_->upsert(test::transaction(key(n), "2024-03-01")));
    std::string lower = key(1);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> found;
    for (const auto& record : this->run(this->store_->getMany({key(3), key(9), "not a key", lower, key(3)}))) {
        found.push_back(record.uuid);
    }
    EXPECT_EQ(found, (std::vector<std::string>{key(3), key(1), key(3)}));
    EXPECT_TRUE(this->run(this->store_->getMany({})).empty());
}

REGISTER_TYPED_TEST_SUITE_P(TransactionContract, ListingFiltersThenPagesNewestFirst,
                            StatisticsOfSignedSumsDaysAndCanonicalTexts, SearchesEveryFieldBySameRule,
                            GetManyAnswersTheKeysFoundInTheOrderAsked);
INSTANTIATE_TYPED_TEST_SUITE_P(Stores, TransactionContract, test::TransactionStoreMakers);

}  // namespace
}  // namespace norv
