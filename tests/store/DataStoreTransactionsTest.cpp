#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace norv {
namespace {

using test::transaction;

using test::key;
using test::runOnFile;

class DataStoreTest : public test::StoreFixture {
protected:
    // Keeps the listing's order, so comparing two results checks the order as well as the rows.
    std::vector<std::string> listedKeys(Request::Params params) {
        std::vector<std::string> keys;
        for (const auto& record : run(store_->list(params))) keys.push_back(record.uuid);
        return keys;
    }
};

TEST_F(DataStoreTest, FileIsOwnerOnlyAndSurvivesReopening) {
    run(store_->upsert(transaction(key(1), "2024-03-07")));
    store_.reset();
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    EXPECT_TRUE(run(store_->get(key(1))));
}

TEST_F(DataStoreTest, DatesOfOtherDevicesAreReadInTheLocalZone) {
    run(store_->upsert(transaction(key(1), "2024-03-07")));
    // Noon of 7 March here, written by another program (as a mirrored device would).
    const auto noon = parseDayDate("2024-03-07").value() + std::chrono::hours(12);
    runOnFile(path_, "UPDATE transactions SET date = " + std::to_string(noon.time_since_epoch().count()));
    EXPECT_EQ(run(store_->get(key(1)))->date, "2024-03-07");
    // As a lower bound 2024-03-07 means 00:00 of that day, which noon is after, so the row is
    // listed. As an upper bound it means the same 00:00, and noon lies beyond it.
    EXPECT_EQ(listedKeys({.from = "2024-03-07"}), std::vector{key(1)});
    EXPECT_TRUE(listedKeys({.to = "2024-03-07"}).empty());  // a bound is the start of its day
}

// The lower-case key is turned to upper case on writing and on lookup, so both spellings reach one
// row. A malformed key finds nothing and does not throw.
TEST_F(DataStoreTest, KeysAreReadInEitherCaseAndWrittenUpperCase) {
    std::string lower = "6f1c0d2e-ab12-4cde-8f00-0123456789ab";
    run(store_->upsert(transaction(lower, "2024-03-07")));
    auto stored = run(store_->get("6F1C0D2E-AB12-4CDE-8F00-0123456789AB"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->uuid, "6F1C0D2E-AB12-4CDE-8F00-0123456789AB");
    EXPECT_TRUE(run(store_->get(lower)));
    EXPECT_FALSE(run(store_->get("not-a-uuid")));
}

TEST_F(DataStoreTest, BadUuidOrDateIsRefusedBeforeWriting) {
    // Three dates in the wrong form (slashes, no zero padding, empty) with a good key, then two
    // bad keys with a good date. All of them give the same message.
    const std::pair<std::string, std::string> bad[] = {
        {key(1), "07/03/2024"}, {key(1), "2024-3-7"}, {key(1), ""}, {"not-a-uuid", "2024-03-07"}, {"", "2024-03-07"}};
    for (const auto& [uuid, date] : bad) {
        try {
            run(store_->upsert(transaction(uuid, date)));
            ADD_FAILURE() << uuid << " " << date;
        } catch (const DataStoreError& error) {
            EXPECT_STREQ(error.what(), "Bad UUID or date");
        }
    }
    EXPECT_TRUE(run(store_->list(std::nullopt)).empty());
}

TEST_F(DataStoreTest, UpdateKeepsImportedAtMovesModifiedAtAndClearsBalance) {
    auto record = transaction(key(1), "2024-03-07");
    record.balance = 42;
    record.importedAt = "2001-01-01T00:00:00.000Z";  // never read
    record.modifiedAt = "garbage";
    // Taken ahead of the write, so that it bounds the store's own timestamp from below.
    const auto before = currentTime();
    run(store_->upsert(record));
    auto created = *run(store_->get(key(1)));
    EXPECT_EQ(created.importedAt, created.modifiedAt);
    // The stored text keeps milliseconds, so the bound is cut to them too. A write at 10.3457 s
    // reads back as 10.345 s, which would count as earlier than an uncut bound of 10.3452 s.
    EXPECT_GE(*parseTimestamp(created.importedAt), std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_EQ(created.balance, 42);

    // Puts the second write in a later millisecond, without which the strict comparison of
    // modifiedAt could fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An absent balance must erase the stored 42, not leave it standing.
    record.balance.reset();
    // A slash inside a tag and a two-byte UTF-8 letter must not split or change the tags on their
    // way through the file.
    record.tags = {"a", "b/c", "\xC3\xA9"};
    run(store_->upsert(record));
    auto updated = *run(store_->get(key(1)));
    EXPECT_EQ(updated.importedAt, created.importedAt);
    EXPECT_GT(*parseTimestamp(updated.modifiedAt), *parseTimestamp(created.modifiedAt));
    EXPECT_FALSE(updated.balance);
    EXPECT_EQ(updated.tags, record.tags);
}

TEST_F(DataStoreTest, DeleteOfMissingOrMalformedKeysAnswersFalse) {
    run(store_->upsert(transaction(key(1), "2024-03-07")));
    EXPECT_FALSE(run(store_->delete_(key(2))));
    // One digit short: the last group has 11 digits instead of 12.
    EXPECT_FALSE(run(store_->delete_("00000000-0000-4000-8000-00000000000")));
    EXPECT_FALSE(run(store_->delete_("")));
    // The first 24 characters are the four leading groups with their dashes; with the 12-digit
    // tail they spell key 1 again, the one row stored.
    EXPECT_TRUE(run(store_->delete_(key(1).substr(0, 24) + "000000000001")));
    EXPECT_FALSE(run(store_->get(key(1))));
}

TEST_F(DataStoreTest, FailedOperationLeavesNothingBehind) {
    // A trigger of another program makes the second step of an upsert fail.
    runOnFile(path_,
              "CREATE TRIGGER refuse BEFORE INSERT ON session_steps WHEN NEW.title = 'boom' "
              "BEGIN SELECT RAISE(ABORT, 'step refused'); END;");
    // The failing step comes second, so the session and its first step precede it and have to be
    // undone with it.
    auto bad = test::step(key(3), 1);
    bad.title = "boom";
    auto session = test::session(key(1), {test::step(key(2), 0), bad});
    try {
        run(store_->upsertSession(session));
        ADD_FAILURE() << "the upsert succeeded";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "step refused");
    }
    // If the failed upsert had left its transaction open, this commit would carry the half-written
    // session into the file.
    run(store_->upsert(transaction(key(9), "2024-03-07")));  // a later successful commit
    EXPECT_FALSE(run(store_->getSession(key(1))));
    EXPECT_TRUE(run(store_->listSessions()).empty());
}

// A search with a small page walks the newest rows first and stops once its page is full; when
// the page does not fill among them it reads every row. Either way the page is the same one: the
// first matches in date order, newest first.
TEST_F(DataStoreTest, ASearchPageIsTheSameWhereverItsMatchesLie) {
    // 25,000 rows a day apart: the five oldest say "rare", every third says "third".
    runOnFile(path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
                     "INSERT INTO transactions (uuid, date, \"desc\", amount, catKey, cat) SELECT "
                     "CAST(printf('%016d', i) AS BLOB), i * 86400000000, CASE WHEN i <= 5 THEN 'Rare shop' "
                     "WHEN i % 3 = 0 THEN 'Every third' ELSE 'Other' END, -1, 'Food', 'Food' FROM n");
    // Every row has a day of its own, so its date is enough to identify it.
    const auto days = [&](Request::Params params) {
        std::vector<std::string> found;
        for (const auto& record : run(store_->list(params))) found.push_back(record.date);
        return found;
    };
    // Row i lies i days after the epoch, at 86,400,000,000 microseconds a day, and is formatted by
    // the same function that the store's dates are compared with.
    const auto dayOf = [](int i) { return formatDayDate(TimePoint(std::chrono::microseconds(std::int64_t{i} * 86400000000))); };

    // Five matches cannot fill a page of 50, so this search has to go on to the oldest rows. It
    // also finds "Rare shop" in spite of the different case.
    EXPECT_EQ(days({.search = "RARE", .limit = 50}), (std::vector<std::string>{dayOf(5), dayOf(4), dayOf(3), dayOf(2), dayOf(1)}));
    // The newest multiple of 3 is 24999; an offset of 2 passes over 24999 and 24996, so the page
    // starts at 24993.
    const auto thirds = days({.search = "third", .limit = 3, .offset = 2});
    EXPECT_EQ(thirds, (std::vector<std::string>{dayOf(24993), dayOf(24990), dayOf(24987)}));
    // Passing over 998 matches goes back 3 * 998 = 2994 days from 24999, so the page holds rows
    // 22005 and 22002.
    const auto beyondTheNewest = days({.search = "third", .limit = 2, .offset = 998});
    EXPECT_EQ(beyondTheNewest, (std::vector<std::string>{dayOf(24999 - 3 * 998), dayOf(24999 - 3 * 999)}));
    // Four of the five matches are passed over, which leaves one row for a page of two.
    EXPECT_EQ(days({.search = "rare", .limit = 2, .offset = 4}), std::vector<std::string>{dayOf(1)});
}

// A page past the middle of what a listing holds is read from its oldest end and turned around:
// every page is the same slice of the whole listing either way, ties of one day included.
TEST_F(DataStoreTest, APagePastTheMiddleIsTheSameSliceFromEitherEnd) {
    // Integer division puts up to three rows on one day (3, 4 and 5 all on day 1), so that reading
    // from the other end must also reverse ties correctly. Even rows are Food and multiples of 5
    // are Card, which gives listings of 301, 150 and 60 rows.
    runOnFile(path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 301) "
                     "INSERT INTO transactions (uuid, date, amount, catKey, cat, accountKey, account) SELECT "
                     "CAST(printf('%016d', i) AS BLOB), (i / 3) * 86400000000, -1, CASE WHEN i % 2 = 0 THEN 'Food' "
                     "ELSE 'Fuel' END, CASE WHEN i % 2 = 0 THEN 'Food' ELSE 'Fuel' END, CASE WHEN i % 5 = 0 THEN 'Card' "
                     "ELSE 'Main' END, CASE WHEN i % 5 = 0 THEN 'Card' ELSE 'Main' END FROM n");
    for (const Request::Params& filter : {Request::Params{}, Request::Params{.category = "Food"}, Request::Params{.account = "Card"}}) {
        // The listing without limit and offset is the yardstick for every page below.
        const auto whole = listedKeys(filter);
        const auto n = static_cast<std::int64_t>(whole.size());
        // The offsets lie on both sides of the middle, near the end, exactly at the end and beyond
        // it. For n = 60 they are 29, 30, 31, 53, 59, 60 and 65.
        for (std::int64_t offset : {n / 2 - 1, n / 2, n / 2 + 1, n - 7, n - 1, n, n + 5}) {
            for (std::int64_t limit : {0, 1, 7}) {
                Request::Params page = filter;
                page.limit = limit;
                page.offset = offset;
                // Both ends are held to n, so the iterators stay inside the listing. With n = 60,
                // offset 59 and limit 7 give the range 59 to 60, one key; offset 65 gives 60 to
                // 60, an empty page.
                const auto first = std::min(offset, n), end = std::min(offset + limit, n);
                EXPECT_EQ(listedKeys(page), std::vector(whole.begin() + first, whole.begin() + end))
                    << filter.category.value_or(filter.account.value_or("all")) << " offset " << offset << " limit " << limit;
            }
        }
    }
}

// The search's index of candidates is only a shortcut: whatever it holds (nothing yet, every row,
// rows changed since by this store or by another program), each search lists exactly the rows the
// search rule finds among all of them, in the same order.
TEST_F(DataStoreTest, ASearchFindsTheSameRowsWhileItsIndexCatchesUp) {
    runOnFile(path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                     "INSERT INTO transactions (uuid, date, \"desc\", raw, amount, catKey, cat, accountKey, account) SELECT "
                     "CAST(printf('%016d', i) AS BLOB), i * 86400000000, CASE i % 4 WHEN 0 THEN 'M\u00fcller & S\u00f6hne' "
                     "WHEN 1 THEN 'Mu\u0308ller Backshop' WHEN 2 THEN 'Quote \"a\"b' ELSE 'Fuel' END, 'REF ' || i, -1, "
                     "'Food', 'Food', CASE WHEN i % 7 = 0 THEN 'Savings' ELSE 'Main' END, "
                     "CASE WHEN i % 7 = 0 THEN 'Savings' ELSE 'Main' END FROM n");
    const std::vector<Request::Params> searches = {
        {.search = "müller"},   {.search = "MULLER"},          {.search = "REF 1234"},
        {.search = "ref 29"},   {.search = "\"a\"b"},         {.search = "zzqx"},
        {.search = "fu"},       {.search = "s\u00f6hne\nref"}, {.search = "savings", .account = "Savings"},
        // Shorter than the index's pieces: the rows holding a piece that begins with the text, or
        // ending in it; a common text reads every row, by the stored text of the rows unchanged.
        {.search = "77"},       {.search = "20"},              {.search = "m\u00fc"},
        {.search = "ag"},       {.search = "\u00fc"},
        // Found only at the very end of a row's text (its account), where no piece of three begins.
        {.search = "gs"},       {.search = "g"},               {.search = "GS", .limit = 3, .offset = 1},
        {.search = "q"},        {.search = "nulacct"},         {.search = "ul"},
        {.search = "ref 2", .limit = 5, .offset = 3},          {.from = "1975-01-01", .to = "1977-12-31", .search = "hne"}};
    const auto expectEachSearchFindsWhatTheRuleFinds = [&](const std::string& when) {
        const auto all = run(store_->list({}));
        for (const auto& params : searches) {
            std::vector<std::string> expected, listed;
            const std::string folded = foldedForSearch(*params.search);
            for (const auto& r : all) {
                const bool matches = std::ranges::any_of(std::vector{r.desc, r.raw, r.cat, r.sub, r.account},
                                                         [&](const std::string& field) { return containsFolded(field, folded); });
                const bool inRange = (!params.from || r.date >= *params.from) && (!params.to || r.date <= *params.to);
                if (matches && inRange && (!params.account || r.account == *params.account)) expected.push_back(r.uuid);
            }
            if (params.limit) {
                const auto first = std::min(expected.size(), static_cast<size_t>(*params.offset));
                expected = std::vector(expected.begin() + first, expected.begin() + std::min(expected.size(), first + *params.limit));
            }
            for (const auto& record : run(store_->list(params))) listed.push_back(record.uuid);
            EXPECT_EQ(listed, expected) << when << ": " << *params.search;
        }
    };
    const auto indexed = [&] {
        run(store_->upsert(transaction(key(9001), "1970-01-01")));  // work, after which the writer indexes
        return test::eventually([&] { return test::integerOnFile(path_, "SELECT count(*) FROM search_pending") == 0; });
    };

    expectEachSearchFindsWhatTheRuleFinds("nothing indexed yet");
    ASSERT_TRUE(indexed());
    expectEachSearchFindsWhatTheRuleFinds("every row indexed");
    const auto all = run(store_->list({}));
    auto moved = *std::ranges::find_if(all, [](const TransactionDTO& r) { return r.raw == "REF 1234"; });
    moved.raw = "REF 77";
    run(store_->upsert(moved));
    runOnFile(path_, "UPDATE transactions SET raw = 'REF 1234 again' WHERE pk = 2000;"
                     "DELETE FROM transactions WHERE pk IN (1235, 2900);"
                     "INSERT INTO transactions (uuid, date, \"desc\", amount, account) VALUES (CAST('new row' AS BLOB), 0, 'Müller', 1, ''),"
                     "(CAST('row with a NUL' AS BLOB), 0, 'Zq' || char(0) || 'x', 1, 'Nulacct')");
    expectEachSearchFindsWhatTheRuleFinds("rows changed since");
    ASSERT_TRUE(indexed());
    expectEachSearchFindsWhatTheRuleFinds("changes indexed");
}

// A search of a long listing reads its candidates by row id while they are few enough, and reads
// every row past that (checking the rows by their stored text once they are indexed, else by
// folding their fields): every way, and paged or not, it lists exactly the rows the rule finds,
// newest first. 30,000 rows: once they are indexed, 5,000 candidates are few enough (a small
// page's bound; a tenth of the rows is less) and 6,000 are not; before, every row is a candidate.
TEST_F(DataStoreTest, ALongSearchListsWhatTheRuleFindsWhicheverWayItReadsItsRows) {
    runOnFile(path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
                     "INSERT INTO transactions (uuid, date, \"desc\", amount) SELECT CAST(printf('%016d', i) AS BLOB), "
                     "i * 86400000000, (CASE WHEN i % 4 = 0 THEN 'Fourth ' ELSE '' END) || "
                     "(CASE WHEN i % 5 = 0 THEN 'Fifth ' ELSE '' END) || (CASE WHEN i % 6 = 0 THEN 'Sixth' ELSE '' END), "
                     "-1 FROM n");
    const auto expectLongSearchesListWhatTheRuleFinds = [&](const std::string& when) {
        const auto all = run(store_->list({}));
        for (const auto& [word, matching] : {std::pair{"sixth", 5000}, {"fifth", 6000}, {"fourth", 7500}}) {
            std::vector<std::string> expected;
            for (const auto& r : all) {
                if (containsFolded(r.desc, word)) expected.push_back(r.uuid);
            }
            ASSERT_EQ(expected.size(), static_cast<size_t>(matching)) << word;
            for (const auto& [limit, offset] : {std::pair{-1, 0}, {20, 10}, {3000, 2000}}) {
                Request::Params params{.search = word};
                auto wanted = expected;
                if (limit >= 0) {
                    params.limit = limit;
                    params.offset = offset;
                    wanted = std::vector(expected.begin() + offset, expected.begin() + offset + limit);
                }
                std::vector<std::string> listed;
                for (const auto& record : run(store_->list(params))) listed.push_back(record.uuid);
                EXPECT_EQ(listed, wanted) << when << ": " << word << ", limit " << limit;
            }
        }
    };
    expectLongSearchesListWhatTheRuleFinds("every row waits to be indexed");
    run(store_->upsert(transaction(key(9001), "1970-01-01")));  // work, after which the writer indexes
    ASSERT_TRUE(test::eventually([&] { return test::integerOnFile(path_, "SELECT count(*) FROM search_pending") == 0; }, std::chrono::seconds(60)));
    expectLongSearchesListWhatTheRuleFinds("every row indexed");
}

}  // namespace
}  // namespace norv
