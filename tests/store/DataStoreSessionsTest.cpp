/*
 * Writes sessions with their steps through the store and checks what reads back: order, ids,
 * documents, timestamps and what a delete takes along. A test builds records with the helpers,
 * upserts them on the fixture's store_ and reads them again with fetch or listSessions. An upsert
 * carries the whole step list, so a step left out of a later record is deleted. One test changes
 * the file at path_ behind the store's back to see how foreign bytes are read.
 */
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <thread>

namespace norv {
namespace {

using test::key;
using test::session;
using test::step;

std::string lowerKey(int n) {
    std::string text = key(n);
    // tolower is undefined for a negative char, so the character passes through unsigned char
    // first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class DataStoreSessions : public test::StoreFixture {
protected:
    // A missing session is recorded as a failure but does not stop the test: the caller goes on
    // with a default SessionDTO.
    SessionDTO fetch(int n) {
        auto found = run(store_->getSession(key(n)));
        EXPECT_TRUE(found) << "session " << n;
        return found.value_or(SessionDTO{});
    }
    // Keeps the order in which the store returned the steps, so one comparison checks both which
    // steps there are and how they are sorted.
    static std::vector<std::string> stepIds(const SessionDTO& s) {
        std::vector<std::string> ids;
        for (const auto& st : s.steps) ids.push_back(st.id);
        return ids;
    }
    // Keeps two writes apart in time. Without it they could bear the same timestamp, and the
    // checks for a strictly later one could fail.
    static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }
};

TEST_F(DataStoreSessions, StepsComeSortedWithTheSessionsIdInUpperCase) {
    // Step 12 comes first in the record but has index 2, while 10 and 11 share index 0, so sorting
    // must move 12 to the end.
    run(store_->upsertSession(session(lowerKey(1), {step(key(12), 2, "junk"), step(key(10), 0), step(key(11), 0)})));
    auto stored = fetch(1);
    EXPECT_EQ(stored.id, key(1));
    EXPECT_EQ(stepIds(stored), (std::vector<std::string>{key(10), key(11), key(12)}));  // equal indexes keep order
    for (const auto& st : stored.steps) EXPECT_EQ(st.sessionId, key(1));
}

// One case: the steps of the second record and the ids expected afterwards, in reading order. The
// name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct StepChange {
    std::string name;
    std::vector<SessionStepDTO> secondSteps;
    std::vector<std::string> expected;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time, as the fixture already derives from it.
class DataStoreStepChanges : public DataStoreSessions, public ::testing::WithParamInterface<StepChange> {};

TEST_P(DataStoreStepChanges, SecondUpsertMakesTheStoredStepsEqualTheRecords) {
    auto first = session(key(1), {step(key(10), 0), step(key(11), 1)}, "Name");
    first.notes = "kept notes";
    run(store_->upsertSession(first));
    // The second record repeats the notes and the name, so only the steps differ between the two
    // writes.
    auto second = first;
    second.steps = GetParam().secondSteps;
    run(store_->upsertSession(second));
    auto stored = fetch(1);
    EXPECT_EQ(stepIds(stored), GetParam().expected);
    EXPECT_EQ(stored.notes, "kept notes");
    EXPECT_EQ(stored.name, "Name");
}

// The stored session starts with step 10 at index 0 and step 11 at index 1. In lowerCaseIdUpdates
// step 10 moves to index 5, behind step 11, which gives 11, 10. In malformedIdSkipped the bad step
// is dropped without refusing the record, and step 11 goes because the record no longer lists it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataStoreStepChanges,
    ::testing::Values(StepChange{"oneStepDeletesTheOther", {step(key(11), 1)}, {key(11)}},
                      StepChange{"emptyStepsDeleteAll", {}, {}},
                      StepChange{"lowerCaseIdUpdates", {step(lowerKey(10), 5), step(key(11), 1)}, {key(11), key(10)}},
                      StepChange{"malformedIdSkipped", {step("not-a-uuid", 0), step(key(10), 0)}, {key(10)}},
                      StepChange{"newStepAdded", {step(key(10), 0), step(key(11), 1), step(key(12), 2)},
                                 {key(10), key(11), key(12)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DataStoreSessions, DocumentsAndOptionalIds) {
    auto withDocs = step(key(10), 0);
    withDocs.scopeJSON = "";
    withDocs.actionsJSON = "";
    withDocs.clustersJSON = "";
    withDocs.parentStepId = "not-a-uuid";
    auto withoutClusters = step(key(11), 1);
    withoutClusters.parentStepId = lowerKey(10);
    auto s = session(key(1), {withDocs, withoutClusters});
    // A malformed optional id is stored as none and does not refuse the session, while a
    // well-formed one in lower case reads back as the key.
    s.rootStepId = "bogus";
    s.currentStepId = lowerKey(11);
    s.color = "teal";
    run(store_->upsertSession(s));
    auto stored = fetch(1);
    EXPECT_FALSE(stored.rootStepId);
    EXPECT_EQ(stored.currentStepId, key(11));
    EXPECT_EQ(stored.color, "teal");
    EXPECT_FALSE(stored.icon);
    ASSERT_EQ(stored.steps.size(), 2u);
    EXPECT_EQ(stored.steps[0].scopeJSON, "{}");
    EXPECT_EQ(stored.steps[0].actionsJSON, "[]");
    // Empty clusters stay an empty text, distinct from the missing value of the second step; empty
    // scope and actions become {} and [] instead.
    EXPECT_EQ(stored.steps[0].clustersJSON, "");
    EXPECT_FALSE(stored.steps[0].parentStepId);
    EXPECT_EQ(stored.steps[1].scopeJSON, "{\"q\":1}");
    EXPECT_FALSE(stored.steps[1].clustersJSON);
    EXPECT_EQ(stored.steps[1].parentStepId, key(10));

    // Bytes that are not UTF-8 (written by another program) read back as the empty documents.
    test::runOnFile(path_, "UPDATE session_steps SET scopeJSON = x'FF00', actionsJSON = x'C3', groupingJSON = x'80'");
    // The UPDATE has no WHERE clause, so both steps hold the bad bytes. The second step's scope
    // read {"q":1} before, so {} can only come from the new bytes.
    stored = fetch(1);
    EXPECT_EQ(stored.steps[1].scopeJSON, "{}");
    EXPECT_EQ(stored.steps[1].actionsJSON, "[]");
    EXPECT_FALSE(stored.steps[1].clustersJSON);
}

TEST_F(DataStoreSessions, TimestampsKeptAndMoved) {
    auto s = session(key(1), {step(key(10), 0), step(key(11), 1)});
    s.createdAt = "1999-01-01T00:00:00.000Z";  // never read
    run(store_->upsertSession(s));
    auto created = fetch(1);
    EXPECT_EQ(created.createdAt, created.updatedAt);
    pause();
    // Step 10 stays, step 11 goes and step 12 is new, so one write shows both an update and an
    // insert.
    s.steps = {step(key(10), 0), step(key(12), 1)};
    run(store_->upsertSession(s));
    auto updated = fetch(1);
    EXPECT_EQ(updated.createdAt, created.createdAt);
    EXPECT_GT(*parseTimestamp(updated.updatedAt), *parseTimestamp(created.updatedAt));
    EXPECT_EQ(updated.steps[0].createdAt, created.steps[0].createdAt);
    EXPECT_GT(*parseTimestamp(updated.steps[0].updatedAt), *parseTimestamp(created.steps[0].updatedAt));
    // These are two different steps, 11 before and 12 now: a new step gets its own creation time,
    // not that of the one it replaces.
    EXPECT_GT(*parseTimestamp(updated.steps[1].createdAt), *parseTimestamp(created.steps[1].createdAt));
}

TEST_F(DataStoreSessions, ListNewestFirstAndDeleteCascades) {
    run(store_->upsertSession(session(key(1), {step(key(10), 0)})));
    pause();
    run(store_->upsertSession(session(key(2), {step(key(20), 0)})));
    auto listed = run(store_->listSessions());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, key(2));
    EXPECT_EQ(listed[1].steps.size(), 1u);

    // The answer tells whether a session was deleted, so repeating the call gives false. A
    // malformed id also gives false, where an upsert would throw.
    EXPECT_TRUE(run(store_->deleteSession(lowerKey(1))));
    EXPECT_FALSE(run(store_->deleteSession(key(1))));
    EXPECT_FALSE(run(store_->deleteSession("garbage")));
    // The step went with its session: listed again under a new session, it is created anew.
    run(store_->upsertSession(session(key(3), {step(key(10), 0)})));
    EXPECT_EQ(fetch(3).steps.size(), 1u);
    EXPECT_EQ(fetch(2).steps.size(), 1u);
}

// A step that another session's record lists moves there (its sessionId and the session that
// holds it agree), keeping its createdAt; its old session's next record does not remove it.
TEST_F(DataStoreSessions, AStepListedByAnotherSessionMovesThere) {
    run(store_->upsertSession(session(key(1), {step(key(10), 0)})));
    const std::string created = fetch(1).steps.at(0).createdAt;
    run(store_->upsertSession(session(key(2), {step(key(10), 7)})));
    EXPECT_TRUE(fetch(1).steps.empty());
    auto second = fetch(2);
    ASSERT_EQ(second.steps.size(), 1u);
    EXPECT_EQ(second.steps[0].orderIndex, 7);
    EXPECT_EQ(second.steps[0].sessionId, key(2));
    EXPECT_EQ(second.steps[0].createdAt, created);
    // An empty record deletes the steps that session 1 still holds. Step 10 now belongs to session
    // 2 and must stay.
    run(store_->upsertSession(session(key(1), {})));
    EXPECT_EQ(fetch(2).steps.size(), 1u);
}

TEST_F(DataStoreSessions, BadSessionIdWritesNothing) {
    // The ids are empty, too short, and of full length with a last character that is no hex digit.
    for (std::string id : {"", "x", "00000000-0000-4000-8000-00000000000Z"}) {
        try {
            run(store_->upsertSession(session(id, {step(key(10), 0)})));
            ADD_FAILURE() << id;
        } catch (const DataStoreError& error) {
            EXPECT_EQ(std::string(error.what()), "Bad session UUID: " + id);
        }
    }
    EXPECT_TRUE(run(store_->listSessions()).empty());
    // Reading with a malformed id finds nothing and does not throw.
    EXPECT_FALSE(run(store_->getSession("x")));
}

}  // namespace
}  // namespace norv
