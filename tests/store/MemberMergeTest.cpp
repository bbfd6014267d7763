/*
 * Checks how two JSON versions of one record are merged member by member, with stamps deciding
 * which value stays. A member's stamp is a pair: the stamp of its value, then the stamp of the
 * value it replaced. The later first part wins, and the second part shows whether the winner knew
 * the value it overwrites. The tests feed hand-built stamps to the merge, compare the resulting
 * bodies and conflicts, and then take stamps through their stored text and back.
 */
#include "NorvSyncLib/store/MemberMerge.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

// Passed to the merge to say which members count as data; a concurrent overwrite of one it rejects
// is merged without being reported.
bool allData(std::string_view member) { return member != "modifiedAt"; }

// Stamps as texts that order like stamps.
const std::string s1 = "1", s2 = "2", s3 = "3", s4 = "4";

// Members not listed fall back to the record's stamp with an empty second part, so a case names
// only the members that differ from it.
MemberStamps stampsOf(const std::string& record, std::initializer_list<std::pair<std::string, MemberStamp>> listed) {
    MemberStamps stamps(record);
    for (const auto& [member, value] : listed) stamps.set(member, value);
    return stamps;
}

// One row of the merge table. The merged body is compared as exact text, so member order and
// spacing count too.
struct MergeCase {
    const char* name;
    const char* local;
    MemberStamps localStamps;
    const char* incoming;
    MemberStamps incomingStamps;
    const char* merged;
    std::vector<std::string> conflicts;  // members
};

// In the first case cat stays Food because s2 beats the incoming record's s1, and desc becomes
// Bakery because s3 beats s1. In the second, cat s3 beats s2 but was based on s1, not on s2, so
// Food is lost unseen and cat is reported.
TEST(MemberMerge, TakesTheNewerValueOfEachMemberAndReportsOnlyConcurrentOverwrites) {
    const std::vector<MergeCase> cases = {
        {"different members changed on each side", R"({"cat":"Food","desc":"Shop"})",
         stampsOf(s1, {{"cat", {s2, s1}}}), R"({"cat":"","desc":"Bakery"})", stampsOf(s1, {{"desc", {s3, s1}}}),
         R"({"cat":"Food","desc":"Bakery"})", {}},
        {"one member changed on both sides: the later wins, the other is a conflict", R"({"cat":"Food"})",
         stampsOf(s2, {{"cat", {s2, s1}}}), R"({"cat":"Treats"})", stampsOf(s3, {{"cat", {s3, s1}}}), R"({"cat":"Treats"})",
         {"cat"}},
        {"a change made knowing ours is no conflict", R"({"cat":"Food"})", stampsOf(s2, {{"cat", {s2, s1}}}),
         R"({"cat":"Treats"})", stampsOf(s3, {{"cat", {s3, s2}}}), R"({"cat":"Treats"})", {}},
        {"an older incoming value loses", R"({"cat":"Food"})", MemberStamps(s3), R"({"cat":"Treats"})", MemberStamps(s2),
         R"({"cat":"Food"})", {}},
        {"the same value on both sides is no conflict", R"({"cat":"Food"})", stampsOf(s2, {{"cat", {s2, s1}}}),
         R"({"cat":"Food"})", stampsOf(s3, {{"cat", {s3, s1}}}), R"({"cat":"Food"})", {}},
        {"times the store sets are merged but never reported", R"({"modifiedAt":"a"})", stampsOf(s2, {{"modifiedAt", {s2, s1}}}),
         R"({"modifiedAt":"b"})", stampsOf(s3, {{"modifiedAt", {s3, s1}}}), R"({"modifiedAt":"b"})", {}},
        {"a member removed by the newer change goes", R"({"cat":"Food","note":"x"})", MemberStamps(s1),
         R"({"cat":"Food"})", stampsOf(s2, {{"note", {s2, s1}}}), R"({"cat":"Food"})", {}},
        {"a member only the incoming side has, newer, arrives", R"({"cat":"Food"})", MemberStamps(s1),
         R"({"cat":"Food","merchant":{"mcc":5462}})", stampsOf(s1, {{"merchant", {s2, s1}}}),
         R"({"cat":"Food","merchant":{"mcc": 5462}})", {}},
    };
    for (const auto& c : cases) {
        auto merged = mergeMembers(c.local, c.localStamps, c.incoming, c.incomingStamps, allData);
        ASSERT_TRUE(merged) << c.name;
        EXPECT_EQ(merged->body, c.merged) << c.name;
        std::vector<std::string> members;
        for (const auto& conflict : merged->conflicts) members.push_back(conflict.member);
        EXPECT_EQ(members, c.conflicts) << c.name;
    }
}

TEST(MemberMerge, AConflictKeepsBothValuesAndTheirStamps) {
    // The amounts are equal, so only tags can conflict: s4 wins over s2, but it replaced s1 and
    // never knew of s2.
    auto merged = mergeMembers(R"({"amount":-12.5,"tags":["a"]})", stampsOf(s2, {{"tags", {s2, s1}}}),
                               R"({"amount":-12.5,"tags":["b","c"]})", stampsOf(s4, {{"tags", {s4, s1}}}), allData);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->conflicts.size(), 1u);
    const MemberConflict& conflict = merged->conflicts[0];
    EXPECT_EQ(conflict.kept, R"(["b", "c"])") << "values in the one form the server gives them too";
    EXPECT_EQ(conflict.overwritten, R"(["a"])");
    EXPECT_EQ(conflict.keptStamp, (MemberStamp{s4, s1}));
    EXPECT_EQ(conflict.overwrittenStamp, (MemberStamp{s2, s1}));
    EXPECT_EQ(merged->stamps.of("tags"), (MemberStamp{s4, s1}));
    // The merged record takes the later of the two record stamps, here s4 from the winning member
    // over s2.
    EXPECT_EQ(merged->stamps.recordStamp(), s4);
    // A body that does not parse gives an empty result, which callers must test before using it.
    EXPECT_FALSE(mergeMembers("not json", MemberStamps(s1), "{}", MemberStamps(s2), allData));
}

// A change moves only the members it changed; the rest keep the stamp they had, through the
// stored text and back.
TEST(MemberMerge, StampsOfAChangeRoundTripThroughTheirText) {
    MemberStamps stamps(s1);
    // With no member apart from the record's stamp there is nothing to store, so the text is
    // empty.
    EXPECT_EQ(stamps.text(), "");
    stamps.raiseRecordStamp(s2);
    stamps.change("cat", s2);
    EXPECT_EQ(stamps.of("cat"), (MemberStamp{s2, s1}));
    EXPECT_EQ(stamps.of("desc"), (MemberStamp{s1, ""}));
    // Only s2 and the text go in, yet desc must come back as s1, so the text has to carry the
    // older stamp of members that did not change.
    const MemberStamps read = MemberStamps::read(s2, stamps.text());
    EXPECT_EQ(read.of("cat"), (MemberStamp{s2, s1}));
    EXPECT_EQ(read.of("desc"), (MemberStamp{s1, ""}));
    EXPECT_EQ(read.text(), stamps.text());
    // Unreadable stamp text is not an error: the member falls back to the record's stamp, with no
    // earlier one known.
    EXPECT_EQ(MemberStamps::read(s3, "[broken").of("cat"), (MemberStamp{s3, ""}));

    // An added member (d) and a removed one (c) both count as changed, while equal values such as
    // the array b do not. The order of the result is compared as well.
    EXPECT_EQ(changedMembers(R"({"a":1,"b":[1,2],"c":"x"})", R"({"a":1,"b":[1,2],"d":true})"),
              (std::vector<std::string>{"d", "c"}));
}

}  // namespace
}  // namespace norv
