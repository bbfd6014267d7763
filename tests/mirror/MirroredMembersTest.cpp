// Devices that edit the same records while apart: each member keeps the latest change made to it,
// and what a concurrent change overwrote is listed where it was overwritten.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/NorvRun.hpp"
#include "testutil/PostgresCluster.hpp"
#include "testutil/Records.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;
using Device = test::MirrorDevice;
using test::eventually;
using test::mirrorRecord;

class MirroredMembers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
    }
    std::unique_ptr<test::PostgresCluster> cluster_;
};

std::string keyOf(int i) { return test::numberedKey("00000007", i); }

TransactionDTO recordAt(int i) {
    TransactionDTO record = mirrorRecord(keyOf(i), "Shop " + std::to_string(i));
    record.cat = "Unsorted";
    return record;
}

// Writes every record through `device`, each changed by `edit`.
template <class Edit>
void editAll(Device& device, std::map<std::string, TransactionDTO>& records, int count, Edit edit) {
    for (int i = 0; i < count; ++i) {
        TransactionDTO& record = records[keyOf(i)];
        edit(record, i);
        ASSERT_TRUE(device.upsert(record)) << i;
    }
}

bool allInStep(Device& a, Device& b, const test::PostgresCluster& cluster) {
    if (a.mirrorState().pending != 0 || b.mirrorState().pending != 0) return false;
    const auto held = a.records();
    return held == b.records() && held == test::serverRecords(cluster);
}

// Both devices edit the same 1,000 records while the server is away, one the category and one the
// description: every edit survives on both and on the server, with no conflict. Then both change
// the category of 100: the later change wins everywhere, and the device whose value was lost
// lists exactly those 100 with both values.
TEST_F(MirroredMembers, DifferentMembersBothSurviveAndTheSameMemberIsAConflict) {
    constexpr int kRecords = 1000, kContested = 100;
    Device a(*cluster_), b(*cluster_);
    std::map<std::string, TransactionDTO> onA, onB;
    editAll(a, onA, kRecords, [](TransactionDTO& record, int i) { record = recordAt(i); });
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 60s));
    onB = onA;

    cluster_->stop();
    editAll(a, onA, kRecords, [](TransactionDTO& record, int i) { record.cat = "Category " + std::to_string(i); });
    editAll(b, onB, kRecords, [](TransactionDTO& record, int i) { record.desc = "Described " + std::to_string(i); });
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 90s));
    for (int i = 0; i < kRecords; i += 37) {
        const std::string held = a.get(keyOf(i));
        EXPECT_NE(held.find("\"desc\":\"Described " + std::to_string(i) + "\""), std::string::npos) << held;
        EXPECT_NE(held.find("\"cat\":\"Category " + std::to_string(i) + "\""), std::string::npos) << held;
    }
    EXPECT_TRUE(a.conflicts().empty());
    EXPECT_TRUE(b.conflicts().empty());

    cluster_->stop();
    editAll(a, onA, kContested, [](TransactionDTO& record, int i) { record.cat = "From A " + std::to_string(i); });
    editAll(b, onB, kContested, [](TransactionDTO& record, int i) { record.cat = "From B " + std::to_string(i); });
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 90s));
    for (int i = 0; i < kContested; ++i) {
        EXPECT_NE(a.get(keyOf(i)).find("\"cat\":\"From B " + std::to_string(i) + "\""), std::string::npos) << i;
    }
    EXPECT_TRUE(b.conflicts().empty());
    const auto lost = a.conflicts();
    ASSERT_EQ(lost.size(), static_cast<size_t>(kContested));
    std::set<std::string> keys;
    for (const auto& conflict : lost) {
        const int i = std::stoi(conflict.key.substr(24));
        keys.insert(conflict.key);
        EXPECT_EQ(conflict.kind, "transaction");
        EXPECT_EQ(conflict.field, "cat");
        EXPECT_EQ(conflict.kept, "From B " + std::to_string(i));
        EXPECT_EQ(conflict.overwritten, "From A " + std::to_string(i));
        EXPECT_EQ(conflict.keptDevice, b.mirrorState().device);
        EXPECT_EQ(conflict.overwrittenDevice, a.mirrorState().device);
        EXPECT_LE(conflict.overwrittenAt, conflict.keptAt);
    }
    EXPECT_EQ(keys.size(), static_cast<size_t>(kContested));

    // The change feed marks the changes that overwrote a value here, and those only.
    auto feed = decodeResponse(a.call("changes", {.limit = 10000}));
    ASSERT_TRUE(feed && feed->result && feed->result->changes);
    std::set<std::string> marked;
    for (const auto& change : *feed->result->changes) {
        if (change.conflict.value_or(false)) marked.insert(change.key);
    }
    EXPECT_EQ(marked, keys);

    // norv shows them as a table, one line per value lost.
    const auto shown = test::runNorv(a.home().path(), {"--table", "conflicts"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("100 values overwritten by a change from another device in the last 30 days"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find(keyOf(7) + "  cat    From B 7"), std::string::npos) << shown.out;
}

// A deletion wins over every edit of the life it ends, even one stamped later on a device that had
// not heard of it; a record written again after its deletion was seen comes back whole.
TEST_F(MirroredMembers, ADeletionWinsOverEditsItEndsAndAWriteAfterItBringsTheRecordBack) {
    Device a(*cluster_), b(*cluster_);
    ASSERT_TRUE(a.upsert(recordAt(1)));
    ASSERT_TRUE(a.upsert(recordAt(2)));
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_); }, 30s));
    cluster_->stop();
    TransactionDTO edited = recordAt(1);
    edited.cat = "Edited before the deletion";
    ASSERT_TRUE(a.upsert(edited));
    // Stamps order changes by the millisecond; two devices' changes within one are ordered by
    // their ids, so each change here waits for a later millisecond than the one before.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(b.remove(keyOf(1)));
    ASSERT_TRUE(b.remove(keyOf(2)));
    std::this_thread::sleep_for(5ms);
    TransactionDTO unaware = recordAt(2);
    unaware.desc = "Edited after the deletion, not knowing of it";
    ASSERT_TRUE(a.upsert(unaware));
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_) && a.records().empty(); }, 60s)) << a.get(keyOf(2));
    EXPECT_EQ(b.get(keyOf(2)), "\"error\":\"Not found\"}");

    TransactionDTO again = recordAt(2);
    again.desc = "Written after the deletion";
    ASSERT_TRUE(a.upsert(again));
    ASSERT_TRUE(eventually([&] { return allInStep(a, b, *cluster_) && b.records().size() == 1; }, 30s));
    EXPECT_EQ(a.get(keyOf(1)), "\"error\":\"Not found\"}");
    EXPECT_NE(b.get(keyOf(2)).find("Written after the deletion"), std::string::npos) << b.get(keyOf(2));
}

// A sets a member; B, having seen it, deletes the record; C, offline since before A's edit,
// changes another member afterwards. The deletion wins over the edit of the life it ends on every
// device and on the server, and each device's verification, comparing contents, finds it in step.
TEST_F(MirroredMembers, ADeletionMeetingAnEditMadeWithoutKnowingOfItEndsTheSameOnEveryDevice) {
    const std::map<std::string, std::string> verifyOften{{"NORV_MIRROR_VERIFY", "2"}};
    Device a(*cluster_, verifyOften), b(*cluster_, verifyOften), c(*cluster_, verifyOften);
    const auto allAgree = [&] {
        for (Device* device : {&a, &b, &c}) {
            const auto state = device->mirrorState();
            if (state.pending != 0 || state.inStep != true || device->records() != test::serverRecords(*cluster_)) return false;
        }
        return true;
    };
    ASSERT_TRUE(a.upsert(recordAt(1)));
    ASSERT_TRUE(a.upsert(recordAt(2)));
    ASSERT_TRUE(eventually(allAgree, 30s));
    c.stop();
    TransactionDTO categorised = recordAt(1);
    categorised.cat = "Set on A";
    ASSERT_TRUE(a.upsert(categorised));
    ASSERT_TRUE(eventually([&] { return b.get(keyOf(1)).find("Set on A") != std::string::npos; }, 30s));
    ASSERT_TRUE(b.remove(keyOf(1)));
    ASSERT_TRUE(eventually([&] { return a.get(keyOf(1)) == "\"error\":\"Not found\"}"; }, 30s));

    const std::string mirror = c.environment()["NORV_MIRROR"];
    c.environment()["NORV_MIRROR"] = "host=/nonexistent dbname=norv user=norv";
    c.start();
    TransactionDTO described = recordAt(1);
    described.desc = "Changed on C, which had not seen the deletion";
    ASSERT_TRUE(c.upsert(described));
    c.stop();
    c.environment()["NORV_MIRROR"] = mirror;
    c.start();
    EXPECT_TRUE(eventually(allAgree, 60s)) << a.get(keyOf(1)) << "\n" << c.get(keyOf(1));
    for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->get(keyOf(1)), "\"error\":\"Not found\"}");
    EXPECT_EQ(c.records().size(), 1u);
}

std::string sessionKeyOf(int i) { return test::numberedKey("00000008", i); }
std::string stepKeyOf(int session, int step) { return test::numberedKey("00000009", session, step); }

SessionStepDTO stepAt(int session, int step, const std::string& title) {
    SessionStepDTO made = test::step(stepKeyOf(session, step), step, sessionKeyOf(session));
    made.title = title;
    return made;
}

SessionDTO sessionAt(int i) {
    return test::session(sessionKeyOf(i), {stepAt(i, 0, "First"), stepAt(i, 1, "Second"), stepAt(i, 2, "Third")});
}

bool sessionsInStep(Device& a, Device& b, const test::PostgresCluster& cluster) {
    if (a.mirrorState().pending != 0 || b.mirrorState().pending != 0) return false;
    const auto held = a.sessions();
    return held == b.sessions() && held == test::serverSessions(cluster);
}

// What differs, for a failure's message.
std::string sessionDifferences(Device& a, Device& b, const test::PostgresCluster& cluster) {
    const auto onA = a.sessions(), onB = b.sessions(), onServer = test::serverSessions(cluster);
    std::string text = "pending " + std::to_string(a.mirrorState().pending.value_or(-1)) + "/" + std::to_string(b.mirrorState().pending.value_or(-1));
    for (const auto& [key, body] : onServer) {
        if (onA.count(key) && onA.at(key) == body && onB.count(key) && onB.at(key) == body) continue;
        text += "\nserver " + body + "\nA      " + (onA.count(key) ? onA.at(key) : "-") + "\nB      " +
                (onB.count(key) ? onB.at(key) : "-");
    }
    return text;
}

SessionStepDTO* findStep(SessionDTO& session, int step) {
    for (auto& held : session.steps) {
        if (held.id == stepKeyOf(std::stoi(session.id.substr(24)), step)) return &held;
    }
    return nullptr;
}

const SessionStepDTO* stepIn(const SessionDTO& session, const std::string& key) {
    for (const auto& held : session.steps) {
        if (held.id == key) return &held;
    }
    return nullptr;
}

// A step moved to another session (written into it, then left out of its old one) while another
// device retitles it: it stays moved, with the new title, on both devices and on the server, whose
// row of it has its members' stamps; the two changed different members, so nothing is a conflict.
TEST_F(MirroredMembers, AStepMovedWhileAnotherDeviceRetitlesItStaysMovedWithTheNewTitle) {
    Device a(*cluster_), b(*cluster_);
    SessionDTO from = sessionAt(20), to = test::session(sessionKeyOf(21), {});
    ASSERT_TRUE(a.upsertSession(from));
    ASSERT_TRUE(a.upsertSession(to));
    ASSERT_TRUE(eventually([&] { return sessionsInStep(a, b, *cluster_); }, 30s));

    cluster_->stop();
    SessionStepDTO moved = from.steps.front();
    moved.sessionId = to.id;
    to.steps.push_back(moved);
    ASSERT_TRUE(a.upsertSession(to));
    SessionDTO left = from;
    left.steps.erase(left.steps.begin());
    ASSERT_TRUE(a.upsertSession(left));
    std::this_thread::sleep_for(5ms);
    SessionDTO retitled = from;
    retitled.steps.front().title = "Retitled on B";
    ASSERT_TRUE(b.upsertSession(retitled));
    cluster_->start();

    ASSERT_TRUE(eventually([&] { return sessionsInStep(a, b, *cluster_); }, 60s)) << sessionDifferences(a, b, *cluster_);
    for (Device* device : {&a, &b}) {
        auto held = decodeResponse(device->call("sessions.get", {.uuid = to.id}));
        ASSERT_TRUE(held && held->result && held->result->session);
        ASSERT_EQ(held->result->session->steps.size(), 1u);
        EXPECT_EQ(held->result->session->steps[0].title, "Retitled on B");
        auto old = decodeResponse(device->call("sessions.get", {.uuid = from.id}));
        ASSERT_TRUE(old && old->result && old->result->session);
        EXPECT_EQ(old->result->session->steps.size(), 2u);
        EXPECT_TRUE(device->conflicts().empty());
    }
    EXPECT_EQ(test::serverValue(*cluster_, "SELECT members IS NOT NULL FROM norvsync.changes WHERE kind = 'step' AND key = '" +
                                               moved.id + "'"), "t");
}

// Two devices edit the steps of the same sessions while apart: one marks a step done and adds
// one, the other retitles another step, adds one and renames the session, and moves a step to
// another session. Every edit survives on both and on the server, with no conflict. The same
// step's title changed on both is a conflict, listed where it was lost.
TEST_F(MirroredMembers, StepsEditedApartAllSurviveAndTheSameStepFieldIsAConflict) {
    constexpr int kSessions = 10;
    Device a(*cluster_), b(*cluster_);
    std::vector<SessionDTO> onA, onB;
    for (int i = 0; i < kSessions; ++i) {
        onA.push_back(sessionAt(i));
        ASSERT_TRUE(a.upsertSession(onA.back()));
    }
    ASSERT_TRUE(eventually([&] { return sessionsInStep(a, b, *cluster_); }, 60s));
    onB = onA;

    cluster_->stop();
    for (int i = 0; i < kSessions; ++i) {
        findStep(onA[i], 1)->status = "done";
        onA[i].steps.push_back(stepAt(i, 10, "Added on A"));
        ASSERT_TRUE(a.upsertSession(onA[i]));
        findStep(onB[i], 2)->title = "Retitled on B";
        onB[i].steps.push_back(stepAt(i, 11, "Added on B"));
        onB[i].name = "Renamed on B";
        ASSERT_TRUE(b.upsertSession(onB[i]));
    }
    // Moved: gone from session 0, then written into session 1.
    const SessionStepDTO moved = onB[0].steps.front();
    onB[0].steps.erase(onB[0].steps.begin());
    ASSERT_TRUE(b.upsertSession(onB[0]));
    onB[1].steps.push_back(moved);
    onB[1].steps.back().sessionId = sessionKeyOf(1);
    onB[1].steps.back().orderIndex = 12;  // steps of one orderIndex list in each device's own order
    ASSERT_TRUE(b.upsertSession(onB[1]));
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return sessionsInStep(a, b, *cluster_); }, 90s)) << sessionDifferences(a, b, *cluster_);

    for (int i = 0; i < kSessions; ++i) {
        auto held = decodeResponse(a.call("sessions.get", {.uuid = sessionKeyOf(i)}));
        ASSERT_TRUE(held && held->result && held->result->session) << i;
        const SessionDTO& session = *held->result->session;
        EXPECT_EQ(session.name, "Renamed on B");
        ASSERT_TRUE(stepIn(session, stepKeyOf(i, 1)) && stepIn(session, stepKeyOf(i, 2))) << i;
        EXPECT_EQ(stepIn(session, stepKeyOf(i, 1))->status, "done");
        EXPECT_EQ(stepIn(session, stepKeyOf(i, 2))->title, "Retitled on B");
        EXPECT_TRUE(stepIn(session, stepKeyOf(i, 10)) && stepIn(session, stepKeyOf(i, 11))) << i;
        EXPECT_EQ(stepIn(session, stepKeyOf(0, 0)) != nullptr, i == 1) << i;
    }
    EXPECT_TRUE(a.conflicts().empty());
    EXPECT_TRUE(b.conflicts().empty());

    cluster_->stop();
    findStep(onA[3], 0)->title = "A's title";
    ASSERT_TRUE(a.upsertSession(onA[3]));
    std::this_thread::sleep_for(5ms);  // B's change is the later one by the millisecond too
    findStep(onB[3], 0)->title = "B's title";
    ASSERT_TRUE(b.upsertSession(onB[3]));
    cluster_->start();
    ASSERT_TRUE(eventually([&] { return sessionsInStep(a, b, *cluster_); }, 60s)) << sessionDifferences(a, b, *cluster_);
    EXPECT_NE(a.sessions()[sessionKeyOf(3)].find("B's title"), std::string::npos);
    EXPECT_TRUE(b.conflicts().empty());
    const auto lost = a.conflicts();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].kind, "step");
    EXPECT_EQ(lost[0].key, stepKeyOf(3, 0));
    EXPECT_EQ(lost[0].field, "title");
    EXPECT_EQ(lost[0].kept, "B's title");
    EXPECT_EQ(lost[0].overwritten, "A's title");
}

}  // namespace
}  // namespace norv
