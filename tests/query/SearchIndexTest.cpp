#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/query/Listing.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/query/SearchIndex.hpp"
#include "NorvSyncLib/store/Schema.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <cstdint>
#include <ostream>

namespace norv {

void PrintTo(const ListedKey& key, std::ostream* out) { *out << "row " << key.pk << " of " << key.date; }

namespace {

using test::runOnFile;

// 18,000 rows written by another program and indexed by the store, which then closes: from there
// on nothing indexes the rows that other programs change, and the keys of a search are read from
// the file as it is. Short texts that are in more than 5,000 rows ("fu", "ü", "\nr") read
// every row; the others ("20", "ag", "x") read their candidates.
class SearchOfEveryRowTest : public test::StoreFixture {
protected:
    void SetUp() override {
        runOnFile(path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 18000) "
                         "INSERT INTO transactions (date, \"desc\", raw, amount, account, accountKey) SELECT "
                         "i * 86400000000, CASE i % 3 WHEN 0 THEN 'M\u00fcller' WHEN 1 THEN 'Mu\u0308ller' ELSE 'Fuel' END, "
                         "'REF ' || i, -1, 'Main', 'Main' FROM n");
        run(store_->upsert(test::transaction(test::key(1), "1970-01-01")));  // work, after which the writer indexes
        ASSERT_TRUE(test::eventually([&] { return test::integerOnFile(path_, "SELECT count(*) FROM search_pending") == 0; }));
        store_.reset();
    }

    std::vector<ListedKey> keysOf(const std::string& search) {
        ReadConnections readers(path_, addSearchFunctions);
        return listedKeys(readers, Request::Params{.search = search}).keys;
    }

    // The rows the search rule finds, folding every row's fields, newest first.
    std::vector<ListedKey> ruleFinds(const std::string& search) {
        sqlite::Database db(path_);
        addSearchFunctions(db);
        auto rows = db.prepared("SELECT date, pk FROM transactions WHERE norv_search(\"desc\", raw, cat, sub, account, ?) "
                                "ORDER BY date DESC, pk DESC");
        rows->bind(1, foldedForSearch(search));
        std::vector<ListedKey> found;
        while (rows->step()) found.push_back({rows->integer(0), rows->integer(1)});
        return found;
    }

    void expectKeysAsTheRuleFinds(const std::string& when) {
        for (const std::string search : {"20", "ag", "m\u00fc", "\u00fc", "fu", "x", "l\n", "\nr"}) {
            const auto found = ruleFinds(search);
            EXPECT_EQ(keysOf(search), found) << when << ": " << search << " (the rule finds " << found.size() << ")";
        }
    }
};

TEST_F(SearchOfEveryRowTest, FindsWhatTheRuleFindsInRowsChangedSinceTheyWereIndexed) {
    expectKeysAsTheRuleFinds("every row indexed");
    // Rows that came to match, rows that match no more (the text stored for them still does), a
    // row added and one removed, all since they were indexed; and a row whose stored text is gone.
    runOnFile(path_, "UPDATE transactions SET raw = 'REF again' WHERE pk = 20;"
                     "UPDATE transactions SET \"desc\" = 'Shop', raw = 'REF' WHERE pk IN (120, 201, 202, 3);"
                     "DELETE FROM transactions WHERE pk IN (1, 200);"
                     "INSERT INTO transactions (date, \"desc\", raw, amount) VALUES (0, 'Fu\u00dfweg', 'x', 1);"
                     "DELETE FROM search_text WHERE id = 99");
    expectKeysAsTheRuleFinds("rows changed since");
    // More rows wait than a search reads beside the stored text (each change waits once more):
    // every row's fields are folded.
    for (const char* city : {"M\u00fcnchen ", "Graz ", "Bregenz ", "Agram "}) {
        runOnFile(path_, std::string("UPDATE transactions SET account = '") + city + "' || pk");
    }
    ASSERT_GT(test::integerOnFile(path_, "SELECT count(*) FROM search_pending"), 1000);
    expectKeysAsTheRuleFinds("every row changed since");
}

// Enough rows that their keys are read in two halves by row id, at once: the rows either side of
// the middle are each found once. The rows are written by another program while no store is open,
// so that all of them wait to be indexed and every search reads every row.
using SearchOfManyRowsTest = test::StoreFixture;

TEST_F(SearchOfManyRowsTest, FindsEachRowOnceEitherSideOfTheMiddle) {
    store_.reset();
    runOnFile(path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
                     "INSERT INTO transactions (date, \"desc\", raw, amount) SELECT i, CASE WHEN i IN "
                     "(1, 50000, 50001, 50002, 100001) THEN 'Taxi' ELSE 'Fuel' END, 'REF', -1 FROM n");
    ReadConnections readers(path_, addSearchFunctions);
    const auto keys = listedKeys(readers, Request::Params{.search = "xi"}).keys;
    const std::vector<ListedKey> expected{{100001, 100001}, {50002, 50002}, {50001, 50001}, {50000, 50000}, {1, 1}};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(listedKeys(readers, Request::Params{.search = "fu"}).keys.size(), 100001u - expected.size());
}

// Another program may give a row any id: the smallest and largest there are, 0, below 0. (More
// rows wait than a search takes as candidates, so the search reads every row.)
TEST_F(SearchOfManyRowsTest, FindsRowsWhateverTheirIds) {
    store_.reset();
    runOnFile(path_, "INSERT INTO transactions (pk, date, \"desc\", raw, amount) VALUES "
                     "(-9223372036854775808, 1, 'Taxi', 'REF', -1), (-5, 2, 'Taxi', 'REF', -1), (0, 3, 'Taxi', 'REF', -1),"
                     "(7, 4, 'Fuel', 'REF', -1), (9223372036854775807, 5, 'Taxi', 'REF', -1);"
                     "WITH RECURSIVE n(i) AS (SELECT 8 UNION ALL SELECT i + 1 FROM n WHERE i < 6008) "
                     "INSERT INTO transactions (pk, date, \"desc\", raw, amount) SELECT i, 0, 'Fuel', 'REF', -1 FROM n");
    ReadConnections readers(path_, addSearchFunctions);
    const std::vector<ListedKey> expected{
        {5, INT64_MAX}, {3, 0}, {2, -5}, {1, INT64_MIN}};
    EXPECT_EQ(listedKeys(readers, Request::Params{.search = "xi"}).keys, expected);
}

// A store from before the indexes of the texts' last characters gains them when it is opened, and
// a short text found only there is found. Such a store indexed a row's text only up to a NUL in it:
// that row is indexed again, and a text after the NUL is found through the index.
TEST_F(SearchOfManyRowsTest, AnOlderStoreIsIndexedForShortTextsAndAfterANul) {
    runOnFile(path_, "INSERT INTO transactions (pk, date, \"desc\", raw, cat, sub, amount, account) VALUES "
                     "(1, 1, 'Fuel', 'REF', 'Food', 'Sub', -1, 'Main'), "
                     "(2, 2, 'Fuel' || char(0) || 'x', 'REF', 'Food', 'Sub', -1, 'Savings')");
    run(store_->upsert(test::transaction(test::key(1), "1970-01-01")));  // work, after which the writer indexes
    ASSERT_TRUE(test::eventually([&] { return test::integerOnFile(path_, "SELECT count(*) FROM search_pending") == 0; }));
    store_.reset();
    // Row 2 as the older store indexed it: its text with the NUL, under the index up to the NUL.
    runOnFile(path_, "INSERT INTO search_index (search_index, rowid, folded) SELECT 'delete', id, folded FROM search_text WHERE id = 2;"
                     "UPDATE search_text SET folded = CAST(x'6675656c00780a7265660a666f6f640a7375620a736176696e6773' AS TEXT) "
                     "WHERE id = 2;"
                     "INSERT INTO search_index (rowid, folded) SELECT id, folded FROM search_text WHERE id = 2;"
                     "DROP INDEX search_text_last_two; DROP INDEX search_text_last; PRAGMA user_version = 11100");
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                         "('search_text_last_two', 'search_text_last')"), 2);
    EXPECT_EQ(test::integerOnFile(path_, "PRAGMA user_version"), kSchemaVersion);
    run(store_->upsert(test::transaction(test::key(2), "1970-01-01")));
    ASSERT_TRUE(test::eventually([&] { return test::integerOnFile(path_, "SELECT count(*) FROM search_pending") == 0; }));
    for (const char* search : {"gs", "savings"}) {
        const auto found = run(store_->list(Request::Params{.search = search}));
        ASSERT_EQ(found.size(), 1u) << search;
        EXPECT_EQ(found[0].account, "Savings");
    }
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM search_text WHERE instr(CAST(folded AS BLOB), x'00') > 0"), 0);
}

}  // namespace
}  // namespace norv
