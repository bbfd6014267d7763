// Three mirrored devices (one with a clock 45 minutes ahead) under random member edits,
// deletions and records written again, step edits and steps added to sessions, on all of them,
// while the server stops and starts, a daemon is killed and restarted, a device's store is put
// back from a backup taken rounds before, and the server's schema is put back from a dump taken
// rounds before. In each round a member of a record (a step's title, a session's name) is edited
// on one device only, and a record deleted is touched by one device only, so that the write with
// the greatest stamp is known: the last acknowledged one (members of one record, and steps of one
// session, are edited on different devices while the server is away). After each round all stores
// equal the server in contents and verify in step, and in the end every member holds that write
// and no deleted record is back. CI runs a short fixed-seed run; NORV_MIRROR_RANDOM_SEED and
// NORV_MIRROR_RANDOM_ROUNDS (make soak-mirror) run others by hand.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/NorvRun.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>

namespace norv {
namespace {

using namespace std::chrono_literals;
using test::MirrorDevice;
using test::RecordMap;

unsigned setting(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

std::string key(unsigned n) { return test::numberedKey("00000006", n); }

// What happens around one round of edits. A restore happens between rounds, the devices in step.
enum class Trouble { serverDown, deviceKilled, deviceRestored, serverRestored, none };
constexpr unsigned kTroubles = 5;

constexpr unsigned kRecords = 200, kEditsPerRound = 80, kSessions = 6, kStepsAtFirst = 4, kSessionEditsPerRound = 30;
constexpr int kDevices = 3;

// The members a round edits, each on one device.
enum Member { desc, cat, amount, memberCount };

struct Expected {
    std::optional<TransactionDTO> record;  // nothing: deleted
};

// Who may touch a record in one round: each member's one editor, or the one device that deletes
// (and may write it again).
struct RecordPlan {
    int deleter = -1;
    int editor[memberCount] = {-1, -1, -1};
};

std::string sessionKey(unsigned n) { return test::numberedKey("00000016", n); }
std::string stepKey(unsigned session, unsigned step) { return test::numberedKey("00000017", session, step); }

// A session's name and its steps' titles (by step id), as the last acknowledged writes left them.
struct ExpectedSession {
    std::string name;
    std::map<std::string, std::string> titles;
    unsigned stepsMade = 0;
};

// Who may edit a session in one round: the name's editor, each step's, and the one device that
// adds steps.
struct SessionPlan {
    int namer = -1, adder = -1;
    std::map<std::string, int> stepEditor;
};

std::string hexOf(std::string key) {
    std::erase(key, '-');
    return key;
}

class MirrorRandom : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
        for (int i = 0; i < kDevices; ++i) devices_.push_back(std::make_unique<MirrorDevice>(*cluster_, settingsOf(i)));
    }

    // The last device's clock runs 45 minutes ahead (where libfaketime loads).
    std::map<std::string, std::string> settingsOf(int device) {
        auto settings = kVerifyOften;
        if (auto moved = test::clockMovedBy("+45m"); moved && device == kDevices - 1) settings.merge(*moved);
        return settings;
    }

    // While the devices are apart, the members of one record are edited on different devices.
    // Otherwise on one: a client that reads a record, changes one member and writes it whole would
    // write back a member that a pull changed in between (the store cannot tell that from an edit).
    std::vector<RecordPlan> planRound(std::mt19937& random, int skipped, bool apart) {
        const auto anyRunning = [&] {
            int on = static_cast<int>(random() % kDevices);
            return on == skipped ? (on + 1) % kDevices : on;
        };
        std::vector<RecordPlan> plans(kRecords);
        for (auto& plan : plans) {
            if (random() % 8 == 0) {
                plan.deleter = anyRunning();
            } else {
                const int only = anyRunning();
                for (int& editor : plan.editor) editor = random() % 3 == 0 ? -1 : apart ? anyRunning() : only;
            }
        }
        return plans;
    }

    std::vector<SessionPlan> planSessions(std::mt19937& random, int skipped, bool apart) {
        const auto anyRunning = [&] {
            int on = static_cast<int>(random() % kDevices);
            return on == skipped ? (on + 1) % kDevices : on;
        };
        std::vector<SessionPlan> plans(kSessions);
        for (unsigned n = 0; n < kSessions; ++n) {
            const int only = anyRunning();
            const auto pick = [&] { return random() % 3 == 0 ? -1 : apart ? anyRunning() : only; };
            plans[n].namer = pick();
            plans[n].adder = pick();
            for (const auto& [step, title] : sessions_[n].titles) plans[n].stepEditor[step] = pick();
        }
        return plans;
    }

    // One edit of a session on its editor's own copy: its name, a step's title, or a step added.
    void editSessionOnce(std::mt19937& random, const std::vector<SessionPlan>& plans, unsigned round, unsigned edit) {
        const unsigned n = random() % kSessions;
        const SessionPlan& plan = plans[n];
        ExpectedSession& expected = sessions_[n];
        const std::string tag = "round " + std::to_string(round) + " edit " + std::to_string(edit);
        const unsigned what = random() % 3;
        auto step = plan.stepEditor.begin();
        std::advance(step, random() % plan.stepEditor.size());
        const int editor = what == 0 ? plan.namer : what == 1 ? step->second : plan.adder;
        if (editor < 0) return;
        MirrorDevice& device = *devices_[editor];
        auto answer = decodeResponse(device.call("sessions.get", {.uuid = sessionKey(n)}));
        ASSERT_TRUE(answer && answer->result && answer->result->session) << sessionKey(n);
        SessionDTO session = *answer->result->session;
        if (what == 0) session.name = expected.name = "name " + tag;
        if (what == 1) {
            for (auto& held : session.steps) {
                if (held.id == step->first) held.title = expected.titles[held.id] = "title " + tag;
            }
        }
        if (what == 2) {
            const unsigned made = expected.stepsMade++;
            session.steps.push_back(test::step(stepKey(n, made), made, sessionKey(n)));
            session.steps.back().title = expected.titles[stepKey(n, made)] = "added " + tag;
        }
        ASSERT_TRUE(device.upsertSession(session));
    }

    // One edit: a member set on its editor's own copy of the record, a deletion, or a record
    // written again whole by the device that deleted it.
    void editOnce(std::mt19937& random, const std::vector<RecordPlan>& plans, unsigned round, unsigned edit) {
        const unsigned n = random() % kRecords;
        const RecordPlan& plan = plans[n];
        Expected& expected = expected_[n];
        const std::string tag = "round " + std::to_string(round) + " edit " + std::to_string(edit);
        if (plan.deleter >= 0) {
            MirrorDevice& device = *devices_[plan.deleter];
            if (expected.record && random() % 2 == 0) {
                ASSERT_TRUE(device.remove(key(n)));
                expected.record.reset();
            } else {
                TransactionDTO record = test::mirrorRecord(key(n), "written whole " + tag);
                record.cat = "whole";
                ASSERT_TRUE(device.upsert(record));
                expected.record = record;
            }
            return;
        }
        const auto member = static_cast<Member>(random() % memberCount);
        if (plan.editor[member] < 0 || !expected.record) return;
        MirrorDevice& device = *devices_[plan.editor[member]];
        auto answer = decodeResponse("{\"id\":1," + device.get(key(n)));
        ASSERT_TRUE(answer && answer->result && answer->result->transactions && answer->result->transactions->size() == 1)
            << device.get(key(n));
        TransactionDTO record = answer->result->transactions->front();
        if (member == desc) record.desc = expected.record->desc = tag;
        if (member == cat) record.cat = expected.record->cat = "cat " + tag;
        if (member == amount) record.amount = expected.record->amount = -static_cast<double>(random() % 100000) / 100;
        ASSERT_TRUE(device.upsert(record));
    }

    bool allEqualTheServer() {
        const RecordMap server = test::serverRecords(*cluster_), serverSessions = test::serverSessions(*cluster_);
        for (auto& device : devices_) {
            if (device->mirrorState().pending != 0 || device->records() != server) return false;
            if (device->sessions() != serverSessions) return false;
        }
        return true;
    }

    // Equal, and each device's own verification, comparing contents, found it in step.
    bool allVerifiedInStep() {
        if (!allEqualTheServer()) return false;
        for (auto& device : devices_) {
            if (device->mirrorState().inStep != true) return false;
        }
        return true;
    }

    // Between rounds, the devices in step: now and then a backup of one device's store, or a dump
    // of the server's schema, for a later round to put back.
    void keepCopies(std::mt19937& random, unsigned round) {
        if (random() % 2 == 0) {
            const int device = static_cast<int>(random() % kDevices);
            const std::string path = devices_[device]->home().path() + "/round" + std::to_string(round) + ".store";
            const auto made = test::runNorv(devices_[device]->home().path(), {"backup", path});
            ASSERT_EQ(made.status, 0) << made.err;
            backups_[device] = path;
        }
        if (random() % 2 == 0) dump_ = cluster_->dumpSchema("norvsync", "round" + std::to_string(round) + ".dump");
    }

    // A device's store put back from its backup (stopped, restored, started), or the server's schema
    // from its dump; what was written since reaches them again from the others. False when there
    // was nothing to put back.
    bool putBack(Trouble trouble, int victim) {
        if (trouble == Trouble::deviceRestored && backups_.count(victim)) {
            MirrorDevice& device = *devices_[victim];
            device.stop();
            const auto restored = test::runNorv(device.home().path(), {"restore", backups_[victim]});
            EXPECT_EQ(restored.status, 0) << restored.err;
            device.start();
            return true;
        }
        if (trouble == Trouble::serverRestored && dump_) {
            cluster_->restoreDump(*dump_);
            return true;
        }
        return false;
    }

    // What differs, when they do not converge.
    std::string differences() {
        const RecordMap server = test::serverRecords(*cluster_);
        std::string found;
        for (size_t d = 0; d < devices_.size(); ++d) {
            const auto state = devices_[d]->mirrorState();
            found += "device " + std::to_string(d) + ": pending " + std::to_string(state.pending.value_or(-1)) + ", error " +
                     state.lastError.value_or("none") + "\n";
            const RecordMap held = devices_[d]->records();
            int shown = 0;
            for (const auto& [key, record] : server) {
                auto at = held.find(key);
                if ((at == held.end() || at->second != record) && shown++ < 3) {
                    found += "  server " + record + "\n  device " + (at == held.end() ? "(none)" : at->second) + "\n";
                    found += "  server stamps " + test::serverValue(*cluster_, "SELECT stamp || ' ' || device || ' ' || coalesce(members::text, '') FROM norvsync.changes WHERE key = '" + key + "'") + "\n";
                    for (auto& other : devices_) {
                        found += "  stamps " + test::textOnFile(other->home().storePath(), "SELECT stamp || ' ' || coalesce(members, '') FROM (" + test::transactionStampSql("CAST(x'" + hexOf(key) + "' AS TEXT)") + ")") + "\n";
                    }
                }
            }
            for (const auto& [key, record] : held) {
                if (!server.count(key) && shown++ < 6) found += "  only on the device: " + record + "\n";
            }
            const RecordMap serverSessions = test::serverSessions(*cluster_), sessions = devices_[d]->sessions();
            for (const auto& [key, session] : serverSessions) {
                auto at = sessions.find(key);
                if ((at == sessions.end() || at->second != session) && shown++ < 6) {
                    found += "  server " + session + "\n  device " + (at == sessions.end() ? "(none)" : at->second) + "\n";
                }
            }
        }
        return found;
    }

    void expectEveryMemberHoldsItsLastWrite() {
        const RecordMap held = devices_[0]->records();
        for (unsigned n = 0; n < kRecords; ++n) {
            const auto found = held.find(key(n));
            const Expected& expected = expected_[n];
            ASSERT_EQ(found != held.end(), expected.record.has_value()) << key(n);
            if (!expected.record) continue;
            auto record = decodeTransaction(found->second);
            ASSERT_TRUE(record) << found->second;
            EXPECT_EQ(record->desc, expected.record->desc) << key(n);
            EXPECT_EQ(record->cat, expected.record->cat) << key(n);
            EXPECT_EQ(record->amount, expected.record->amount) << key(n);
        }
        const RecordMap sessions = devices_[0]->sessions();
        for (unsigned n = 0; n < kSessions; ++n) {
            const auto found = sessions.find(sessionKey(n));
            ASSERT_NE(found, sessions.end()) << sessionKey(n);
            auto session = decodeSession(found->second);
            ASSERT_TRUE(session) << found->second;
            EXPECT_EQ(session->name, sessions_[n].name) << sessionKey(n);
            std::map<std::string, std::string> titles;
            for (const auto& step : session->steps) titles[step.id] = step.title;
            EXPECT_EQ(titles, sessions_[n].titles) << sessionKey(n);
        }
    }

    const std::map<std::string, std::string> kVerifyOften{{"NORV_MIRROR_VERIFY", "2"}};
    std::map<int, std::string> backups_;  // device -> its latest backup
    std::optional<std::string> dump_;     // the server's latest dump
    std::unique_ptr<test::PostgresCluster> cluster_;
    std::vector<std::unique_ptr<MirrorDevice>> devices_;
    std::vector<Expected> expected_ = std::vector<Expected>(kRecords);
    std::vector<ExpectedSession> sessions_ = std::vector<ExpectedSession>(kSessions);
};

TEST_F(MirrorRandom, ThreeDevicesConvergeAndKeepEveryMembersLastWrite) {
    // The fixed seed's rounds stop the server, kill a daemon, and put back a device's store and
    // the server's schema.
    const unsigned seed = setting("NORV_MIRROR_RANDOM_SEED", 6), rounds = setting("NORV_MIRROR_RANDOM_ROUNDS", 6);
    std::cout << "seed " << seed << ", " << rounds << " rounds\n";
    std::mt19937 random(seed);
    for (unsigned n = 0; n < kRecords; ++n) {
        TransactionDTO record = test::mirrorRecord(key(n), "first");
        ASSERT_TRUE(devices_[n % kDevices]->upsert(record));
        expected_[n].record = record;
    }
    for (unsigned n = 0; n < kSessions; ++n) {
        SessionDTO session = test::session(sessionKey(n), {}, "first");
        for (unsigned step = 0; step < kStepsAtFirst; ++step) {
            session.steps.push_back(test::step(stepKey(n, step), step, sessionKey(n)));
            sessions_[n].titles[stepKey(n, step)] = session.steps.back().title;
        }
        sessions_[n].name = session.name;
        sessions_[n].stepsMade = kStepsAtFirst;
        ASSERT_TRUE(devices_[n % kDevices]->upsertSession(session));
    }
    ASSERT_TRUE(test::eventually([&] { return allEqualTheServer(); }, 90s)) << "seed " << seed << "\n" << differences();
    for (unsigned round = 0; round < rounds; ++round) {
        auto trouble = static_cast<Trouble>(random() % kTroubles);
        const int victim = static_cast<int>(random() % kDevices);
        // Put back, then the edits of the round on devices that know what happened since; with
        // nothing kept to put back yet, a daemon is killed instead.
        const bool restoring = trouble == Trouble::deviceRestored || trouble == Trouble::serverRestored;
        if (restoring && putBack(trouble, victim)) {
            ASSERT_TRUE(test::eventually([&] { return allEqualTheServer(); }, 90s)) << "seed " << seed << ", round " << round << "\n" << differences();
        } else if (restoring) {
            trouble = Trouble::deviceKilled;
        }
        static const char* const kNames[] = {"the server stops", "a daemon is killed", "a device's store is put back",
                                             "the server's schema is put back", "nothing"};
        std::cout << "round " << round << ": " << kNames[static_cast<int>(trouble)] << "\n";
        const int skipped = trouble == Trouble::deviceKilled ? victim : -1;
        if (trouble == Trouble::serverDown) cluster_->stop();
        if (trouble == Trouble::deviceKilled) devices_[victim]->kill();
        const auto plans = planRound(random, skipped, trouble == Trouble::serverDown);
        const auto sessionPlans = planSessions(random, skipped, trouble == Trouble::serverDown);
        for (unsigned edit = 0; edit < kEditsPerRound; ++edit) editOnce(random, plans, round, edit);
        for (unsigned edit = 0; edit < kSessionEditsPerRound; ++edit) editSessionOnce(random, sessionPlans, round, edit);
        if (trouble == Trouble::serverDown) cluster_->start();
        if (trouble == Trouble::deviceKilled) devices_[victim]->start();
        ASSERT_TRUE(test::eventually([&] { return allVerifiedInStep(); }, 90s)) << "seed " << seed << ", round " << round << "\n" << differences();
        keepCopies(random, round);
    }
    expectEveryMemberHoldsItsLastWrite();
    for (auto& device : devices_) EXPECT_EQ(device->mirrorState().lastError, std::nullopt);
}

}  // namespace
}  // namespace norv
