// The merge a device computes and the one the server computes are one function: versions drawn
// from random histories, merged here (mergeRecords) and by a real server (merge_record, and
// push_changes around it), give the same record, compared by what it is (life, deletion, stamp,
// canonical body, member stamps: its digest), and the same answer to "is any of it, or all of it,
// the incoming version". The canonical form the digests hash is the text of the server's jsonb.

#include "NorvSyncLib/mirror/ServerChanges.hpp"
#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"
#include "NorvSyncLib/mirror/ledger/RecordDigest.hpp"
#include "NorvSyncLib/protocol/CanonicalJson.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/MergeHistory.hpp"
#include "testutil/PostgresCluster.hpp"
#include "testutil/Records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace norv {
namespace {

std::string digestOf(const RecordState& state, const std::string& key) {
    return recordDigest({"transaction", key, state.stamps.recordStamp(), state.life, state.deleted, state.body, state.stamps.text()});
}

std::string membersJson(const RecordState& state) {
    const std::string text = state.stamps.text();
    return text.empty() ? "null" : text;
}

// One version as the columns of merge_record, prefixed.
std::string columnsOf(const RecordState& state, char side) {
    const std::string p(1, side);
    return "\"" + p + "l\":" + std::to_string(state.life) + ",\"" + p + "d\":" + (state.deleted ? "true" : "false") + ",\"" + p +
           "b\":" + encodeText(state.body) + ",\"" + p + "m\":" + membersJson(state) + ",\"" + p +
           "s\":" + encodeText(state.stamps.recordStamp());
}

constexpr const char* kMergeOnServer =
    "SELECT m.takes_any, m.takes_all, norvsync.record_digest('transaction', 'K', m.stamp, m.life, m.deleted, m.body, m.members) "
    "FROM json_to_recordset($1::json) AS p(i int, ol bigint, od boolean, ob text, om jsonb, os text, nl bigint, nd boolean, "
    "nb text, nm jsonb, ns text), LATERAL norvsync.merge_record(p.ol, p.od, p.ob, p.om, p.os, p.nl, p.nd, p.nb, p.nm, p.ns) m "
    "ORDER BY p.i";

class MergeDifferential : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
        cluster_ = std::make_unique<test::PostgresCluster>();
        server_ = std::make_unique<test::PostgresCluster::Connection>(cluster_->connect());
        prepareServerSchema(server_->get(), "norvsync");
    }
    PGconn* server() { return server_->get(); }

    std::unique_ptr<test::PostgresCluster> cluster_;
    std::unique_ptr<test::PostgresCluster::Connection> server_;
    const unsigned seed_ = test::mergeSeedFromEnvironment();
};

TEST_F(MergeDifferential, MergeRecordIsTheDevicesMergeForEveryPairOfVersions) {
    std::mt19937 random(seed_);
    for (int run = 0; run < 40; ++run) {
        test::MergeHistory history(seed_ + static_cast<unsigned>(run), 3 + static_cast<int>(random() % 3));
        for (int step = 0; step < 60; ++step) history.step();
        std::vector<std::pair<const RecordState*, const RecordState*>> pairs;
        std::string batch = "[";
        for (int i = 0; i < 150; ++i) {
            const RecordState &local = history.anySeen(), &incoming = i % 10 == 0 ? local : history.anySeen();
            pairs.emplace_back(&local, &incoming);
            batch += (i ? ",{" : "{") + std::string("\"i\":") + std::to_string(i) + "," + columnsOf(local, 'o') + "," +
                     columnsOf(incoming, 'n') + "}";
        }
        PgResult rows = execute(server(), kMergeOnServer, {batch + "]"});
        ASSERT_EQ(PQntuples(rows.get()), static_cast<int>(pairs.size()));
        for (int i = 0; i < PQntuples(rows.get()); ++i) {
            const auto& [local, incoming] = pairs[static_cast<size_t>(i)];
            const MergedState ours = mergeRecords(*local, *incoming, test::allDataButModifiedAt);
            const std::string where = "seed " + std::to_string(seed_) + " run " + std::to_string(run) + " pair " + std::to_string(i) +
                                      "\nlocal " + columnsOf(*local, 'o') + "\nincoming " + columnsOf(*incoming, 'n');
            ASSERT_EQ(PQgetvalue(rows.get(), i, 2), digestOf(ours.state, "K")) << where << "\nhere " << columnsOf(ours.state, 'r');
            ASSERT_EQ(PQgetvalue(rows.get(), i, 0) == std::string("t"), ours.takesAnyIncoming) << where;
            ASSERT_EQ(PQgetvalue(rows.get(), i, 1) == std::string("t"), ours.takesAllIncoming) << where;
        }
    }
}

// Each history is one record's: its versions pushed in a shuffled order, some twice, one push a
// batch of one version of every record. The server's row ends as the devices' merge of them all.
TEST_F(MergeDifferential, PushesInAnyOrderEndAsTheDevicesMergeOfEveryVersion) {
    std::mt19937 random(seed_);
    std::vector<std::vector<RecordState>> pushes;
    std::vector<RecordState> expected;
    for (int run = 0; run < 60; ++run) {
        test::MergeHistory history(seed_ + 1000 + static_cast<unsigned>(run), 3 + static_cast<int>(random() % 3));
        for (int step = 0; step < 40; ++step) history.step();
        std::vector<RecordState> versions;
        for (const auto& version : history.seen()) {
            if (!version.stamps.recordStamp().empty()) versions.push_back(version);
        }
        for (size_t i = 0; i < versions.size(); i += 3) versions.push_back(versions[i]);  // duplicates
        std::shuffle(versions.begin(), versions.end(), random);
        RecordState all = versions.front();
        for (const auto& version : versions) all = test::merged(all, version);
        expected.push_back(all);
        pushes.push_back(std::move(versions));
    }
    for (size_t round = 0;; ++round) {
        std::vector<MirrorChange> batch;
        for (size_t record = 0; record < pushes.size(); ++record) {
            if (round >= pushes[record].size()) continue;
            const RecordState& version = pushes[record][round];
            batch.push_back({"transaction", test::numberedKey("0000000D", static_cast<int>(record)), version.stamps.recordStamp(),
                             version.deleted, version.body, 0, version.stamps.text(), version.life});
        }
        if (batch.empty()) break;
        pushChanges(server(), "norvsync", batch, "D" + std::to_string(round % 3));
    }
    const auto held = pullChanges(server(), "norvsync", 0, 100000, "nobody").changes;
    ASSERT_EQ(held.size(), pushes.size());
    for (const auto& change : held) {
        const size_t record = static_cast<size_t>(std::stoi(change.key.substr(change.key.size() - 12)));
        const RecordState row{change.life, change.deleted, change.body, MemberStamps::read(change.stamp, change.members)};
        EXPECT_EQ(digestOf(row, change.key), digestOf(expected.at(record), change.key))
            << "seed " << seed_ << " record " << record << "\nserver " << columnsOf(row, 's') << "\nhere " << columnsOf(expected[record], 'h');
    }
}

// A random JSON text of the shapes bodies hold: numbers in every spelling, strings with escapes,
// surrogate pairs, U+FFFF and raw UTF-8, objects with repeated names, nesting and odd spacing.
class JsonTexts {
public:
    explicit JsonTexts(unsigned seed) : random_(seed) {}
    std::string value(int depth = 0) {
        switch (pick(depth < 3 ? 6 : 4)) {
            case 0: return number();
            case 1: return string();
            case 2: return pickFrom({"true", "false", "null"});
            case 3: return string();
            case 4: return container(depth, '[', ']', false);
            default: return container(depth, '{', '}', true);
        }
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
    std::string pickFrom(std::initializer_list<const char*> texts) { return *(texts.begin() + pick(static_cast<unsigned>(texts.size()))); }
    std::string number() {
        std::string text = pick(3) == 0 ? "-" : "";
        text += pick(4) == 0 ? "0" : std::to_string(random_() % 100000);
        if (pick(2)) text += "." + std::to_string(random_() % 1000) + std::string(pick(3), '0');
        if (pick(4) == 0) text += pickFrom({"e", "E", "e+", "e-", "E-"}) + std::to_string(pick(25));
        return text;
    }
    std::string string() {
        std::string text = "\"";
        for (unsigned i = 0, n = pick(8); i < n; ++i) {
            text += pickFrom({"a", "Zz", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0001",
                              "\\u001F", "\\u00e9", "\\uFFFF", "\\uffFe", "\\ud83d\\ude00", "\\u20AC", "\xc3\xa9",
                              "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\x7f", "\\u007f"});
        }
        return text + "\"";
    }
    std::string container(int depth, char open, char close, bool named) {
        std::string text(1, open);
        for (unsigned i = 0, n = pick(5); i < n; ++i) {
            if (i) text += pick(2) ? "," : " ,\n ";
            if (named) text += pickFrom({"\"a\"", "\"b\"", "\"aa\"", "\"\"", "\"B\"", "\"\\u00e9\"", "\"cat\""}) + std::string(":");
            text += value(depth + 1);
        }
        return text + close;
    }
    std::mt19937 random_;
};

// The canonical form is the text PostgreSQL gives the same value as jsonb, for every value.
TEST_F(MergeDifferential, CanonicalJsonIsTheTextOfTheServersJsonb) {
    JsonTexts texts(seed_);
    std::vector<std::string> values{"1.50", "1e2", "-0", "0.000", "1E-7", "-12.5e+3", "123456789012345678901234567890",
                                    "\"\\uFFFF\"", "{\"b\":1,\"a\":2,\"b\":3}", "[ ]", "{ }"};
    for (int i = 0; i < 3000; ++i) values.push_back(texts.value());
    std::string batch = "[";
    for (size_t i = 0; i < values.size(); ++i) batch += (i ? "," : "") + encodeText(values[i]);
    PgResult rows = execute(server(), "SELECT (t::jsonb)::text FROM json_array_elements_text($1::json) WITH ORDINALITY AS a(t, i) ORDER BY i",
                            {batch + "]"});
    ASSERT_EQ(PQntuples(rows.get()), static_cast<int>(values.size()));
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
        const std::string& value = values[static_cast<size_t>(i)];
        EXPECT_EQ(canonicalJson(value).value_or("(refused)"), PQgetvalue(rows.get(), i, 0)) << "seed " << seed_ << " value " << value;
    }
}

}  // namespace
}  // namespace norv
