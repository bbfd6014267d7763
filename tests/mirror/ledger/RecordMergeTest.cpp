// The merge of two versions of a record: the cases that say what it does, and its algebra over
// random histories of several replicas (creations, edits, deletions and exchanges in any order):
// commutative, associative, idempotent, and every replica that has seen every version holds the
// same record.

#include "NorvSyncLib/mirror/ledger/RecordMerge.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "testutil/MergeHistory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

namespace norv {
namespace {

// What a state is, whatever the order of its texts: life, deletion, and each member's stamp,
// base and value ("-" for absent), for the members `names`.
using Canonical = std::tuple<std::int64_t, bool, std::string, std::map<std::string, std::tuple<std::string, std::string, std::string>>>;

// A body that does not read counts as one value, itself.
std::map<std::string, std::string> valuesOf(const RecordState& state) {
    std::map<std::string, std::string> values;
    // A deleted state yields no values and its body is never parsed, so whatever text a deletion
    // carries cannot make two deletions differ.
    if (state.deleted) return values;
    auto members = canonicalMembers(state.body);
    if (!members) return {{"(body)", state.body}};
    values.insert(members->begin(), members->end());
    return values;
}

// Names come from the stamps and from the body, since either can hold a member the other lacks. A
// member in both is listed twice, which does no harm because canonical() keys its map by name.
std::vector<std::string> namesOf(const RecordState& state) {
    std::vector<std::string> names = state.stamps.listed();
    for (const auto& [name, value] : valuesOf(state)) names.push_back(name);
    return names;
}

// The caller passes the names so that both sides of a comparison are laid out over the same
// members. With only its own names, a state could not show that it lacks a member the other one
// has.
Canonical canonical(const RecordState& state, const std::vector<std::string>& names) {
    std::map<std::string, std::tuple<std::string, std::string, std::string>> members;
    const auto values = valuesOf(state);
    // A deletion is compared without members, so stamps still listed for single members do not
    // count.
    for (const auto& name : state.deleted ? std::vector<std::string>{} : names) {
        const MemberStamp stamp = state.stamps.of(name);
        const auto value = values.find(name);
        members[name] = {stamp.stamp, stamp.base, value == values.end() ? "-" : value->second};
    }
    // The record stamp is compared for deletions only. Two live states with different record
    // stamps are the same as long as each member's stamp, base and value agree.
    return {state.life, state.deleted, state.deleted ? state.stamps.recordStamp() : "", members};
}

// The two states are the same record: every member either names is the same in both.
::testing::AssertionResult same(const RecordState& a, const RecordState& b) {
    std::vector<std::string> names = namesOf(a);
    for (const auto& name : namesOf(b)) names.push_back(name);
    if (canonical(a, names) == canonical(b, names)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(canonical(a, names)) << " is not "
                                         << ::testing::PrintToString(canonical(b, names));
}

std::string describe(const RecordState& state) {
    return std::to_string(state.life) + (state.deleted ? " deleted " : " alive ") + state.body + " " + state.stamps.text() + " @" +
           state.stamps.recordStamp();
}

using test::merged;

RecordState alive(std::int64_t life, const std::string& body, MemberStamps stamps) {
    return {life, false, body, std::move(stamps)};
}

// The record stamp goes in first, then the members that have their own. In {"cat", {"3", "1"}} the
// member was stamped 3 on top of base 1.
MemberStamps stampsOf(const std::string& record, std::initializer_list<std::pair<std::string, MemberStamp>> listed) {
    MemberStamps stamps(record);
    for (const auto& [member, value] : listed) stamps.set(member, value);
    return stamps;
}

TEST(RecordMerge, TheLongerLifeWinsWholeAndMembersMergeWithinOne) {
    const RecordState created = alive(1, R"({"cat":"Food","desc":"Shop"})", MemberStamps("1"));
    // Only cat has moved on, to stamp 3. Below, desc has moved on to 5, so a merge of the two has
    // one newer member to take from each side.
    const RecordState catEdited = alive(1, R"({"cat":"Treats","desc":"Shop"})", stampsOf("1", {{"cat", {"3", "1"}}}));
    const RecordState descEdited = alive(1, R"({"cat":"Food","desc":"Bakery"})", stampsOf("1", {{"desc", {"5", "1"}}}));
    const RecordState deleted{2, true, "", MemberStamps("4")};
    const RecordState createdAgain = alive(3, R"({"cat":"Other","desc":"Again"})", MemberStamps::whole("6", "4"));

    EXPECT_EQ(merged(catEdited, descEdited).body, R"({"cat":"Treats","desc":"Bakery"})") << "edits of one life merge";
    // Life 2 against life 1 settles it before stamps are looked at, so desc's 5 does not beat the
    // deletion's 4.
    EXPECT_TRUE(merged(descEdited, deleted).deleted)
        << "a deletion wins over an edit of the life it ends, even one stamped later on a device that had not heard of it";
    // The deletion is met first by one edit, then by the other. Both groupings must end in the
    // same deletion, with nothing left of either edit.
    EXPECT_TRUE(same(merged(merged(catEdited, deleted), descEdited), merged(catEdited, merged(deleted, descEdited))));
    const RecordState back = merged(deleted, createdAgain);
    EXPECT_FALSE(back.deleted) << "written again after its deletion, it is back";
    EXPECT_EQ(back.body, R"({"cat":"Other","desc":"Again"})");
    EXPECT_EQ(merged(back, catEdited).body, back.body) << "an edit of the older life does not reach into the new one";
    EXPECT_EQ(merged(created, back).stamps.recordStamp(), "6");
    // Both are deletions of life 2, so the life cannot decide and the stamps do: 7 over 4.
    EXPECT_EQ(merged(deleted, RecordState{2, true, "", MemberStamps("7")}).stamps.recordStamp(), "7") << "the later deletion";

    const RecordState importedElsewhere = alive(1, R"({"cat":"","desc":"Shop"})", MemberStamps("2"));
    // Here cat is 3 against 2, so the edit stays and the import's empty text loses. For desc both
    // sides hold "Shop", so either choice gives the same body.
    EXPECT_EQ(merged(catEdited, importedElsewhere).body, R"({"cat":"Treats","desc":"Shop"})")
        << "two creations of one life (one file imported on two devices) merge member by member";

    // Merging a state with itself shows that the two flags are not opposites: nothing has to be
    // taken from the incoming side, yet the result equals it in full.
    const MergedState again = mergeRecords(catEdited, catEdited, test::allDataButModifiedAt);
    EXPECT_FALSE(again.takesAnyIncoming);
    EXPECT_TRUE(again.takesAllIncoming);
    // In the raw string the backslash and u0000 stay as typed, so it is the JSON escape that makes
    // the body unreadable, not a zero byte. Both argument orders are checked, and desc must not
    // leak into the readable body.
    const RecordState unreadable = alive(1, R"({"desc":"a\u0000b"})", MemberStamps("1"));
    EXPECT_EQ(merged(unreadable, catEdited).body, catEdited.body) << "a body the server cannot read: the later one whole";
    EXPECT_EQ(merged(catEdited, unreadable).body, catEdited.body);
}

// Versions from before lives were counted keep the rule they had: the later stamp wins whole
// between a deletion and a live version.
TEST(RecordMerge, VersionsFromBeforeLivesWereCountedKeepTheirRule) {
    // Life 0 stands for both a live record and a deletion here, so the life cannot tell them
    // apart. The deletion's stamp 4 loses to 6 and wins over 2.
    const RecordState oldDeletion{0, true, "", MemberStamps("4")};
    const RecordState oldRecordWrittenAgain = alive(0, R"({"cat":"Again"})", MemberStamps("6"));
    const RecordState oldRecord = alive(0, R"({"cat":"Before"})", MemberStamps("2"));
    EXPECT_FALSE(merged(oldDeletion, oldRecordWrittenAgain).deleted);
    EXPECT_TRUE(merged(oldDeletion, oldRecord).deleted);
    EXPECT_EQ(merged(oldRecord, alive(1, R"({"cat":"New"})", MemberStamps("5"))).body, R"({"cat":"New"})");
    // Creating moves an uncounted record to life 1 and a deleted life 2 to 3, while a record alive
    // in life 1 stays there. Counted live records thus have odd lives and deletions even ones.
    EXPECT_EQ(lifeCreatedAfter(0, false), 1);
    EXPECT_EQ(lifeCreatedAfter(2, true), 3);
    EXPECT_EQ(lifeCreatedAfter(1, false), 1);
    EXPECT_EQ(lifeDeletedAfter(3), 4);
    // An uncounted record is treated as being in life 1, so its deletion is 2 and not 1, which
    // would be a live number.
    EXPECT_EQ(lifeDeletedAfter(0), 2);
}

TEST(RecordMerge, IsAJoinOverRandomHistoriesAndEveryReplicaEndsTheSame) {
    const unsigned seed = test::mergeSeedFromEnvironment();
    std::mt19937 sizes(seed);
    for (int run = 0; run < 200; ++run) {
        // Each run has its own seed, the base plus the run number, and a size from 3 to 5. Both
        // follow from the base seed, so the seed printed on failure is enough to repeat the run.
        test::MergeHistory history(seed + static_cast<unsigned>(run), 3 + static_cast<int>(sizes() % 3));
        for (int step = 0; step < 60; ++step) history.step();
        for (int check = 0; check < 40; ++check) {
            // The three picks are independent and may be the same state. They are used only within
            // this check, before the exchange below changes the history.
            const RecordState &a = history.anySeen(), &b = history.anySeen(), &c = history.anySeen();
            ASSERT_TRUE(same(merged(a, b), merged(b, a))) << "commutative; seed " << seed << " run " << run;
            ASSERT_TRUE(same(merged(merged(a, b), c), merged(a, merged(b, c))))
                << "associative; seed " << seed << " run " << run << "\n" << describe(a) << "\n" << describe(b) << "\n" << describe(c);
            ASSERT_TRUE(same(merged(a, a), a)) << "idempotent; seed " << seed << " run " << run;
        }
        history.exchangeEverything();
        // Comparing each replica with the first is enough to show that all of them agree.
        for (const auto& replica : history.replicas()) {
            ASSERT_TRUE(same(replica, history.replicas().front())) << "seed " << seed << " run " << run;
        }
    }
}

}  // namespace
}  // namespace norv
