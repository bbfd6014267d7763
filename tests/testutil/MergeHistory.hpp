#pragma once
// Random histories of one record on several replicas: each step creates, edits, deletes or
// re-creates the record on one replica, or merges another replica's version into it. Every
// version made is kept, so that a test can merge any of them in any order. Values are of every
// kind a body may hold (texts with escapes and non-ASCII letters, numbers in several forms,
// nested values); never a body the server refuses (a text with a NUL: jsonb has none).

#include "NorvSyncLib/mirror/ledger/RecordMerge.hpp"
#include "NorvSyncLib/protocol/CanonicalJson.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace norv::test {

inline bool allDataButModifiedAt(std::string_view member) { return member != "modifiedAt"; }

inline RecordState merged(const RecordState& a, const RecordState& b) {
    return mergeRecords(a, b, allDataButModifiedAt).state;
}

class MergeHistory {
public:
    MergeHistory(unsigned seed, int replicas) : random_(seed), replicas_(static_cast<size_t>(replicas), nothing()) {}

    void step() {
        const size_t at = random_() % replicas_.size();
        RecordState& replica = replicas_[at];
        const unsigned what = random_() % 10;
        if (what < 4) {
            replica = merged(replica, replicas_[random_() % replicas_.size()]);
        } else if (replica.deleted) {
            const std::string stamp = next(at);
            replica = {lifeCreatedAfter(replica.life, replica.life > 0), false, bodyOf(randomValues()),
                       MemberStamps::whole(stamp, replica.stamps.recordStamp())};
        } else if (what == 9) {
            replica = {lifeDeletedAfter(replica.life), true, "", MemberStamps(next(at))};
        } else {
            edit(replica, at);
        }
        seen_.push_back(replica);
    }

    // Every replica takes every other's version until nothing changes.
    void exchangeEverything() {
        for (size_t round = 0; round < replicas_.size(); ++round) {
            for (auto& replica : replicas_) {
                for (const auto& other : replicas_) replica = merged(replica, other);
            }
        }
    }

    const std::vector<RecordState>& replicas() const { return replicas_; }
    const std::vector<RecordState>& seen() const { return seen_; }
    const RecordState& anySeen() { return seen_[random_() % seen_.size()]; }

private:
    static RecordState nothing() { return {0, true, "", MemberStamps("")}; }

    // Stamps as devices make them, one millisecond apart.
    std::string next(size_t replica) { return Stamp{1'700'000'000'000 + ++clock_, 0, "r" + std::to_string(replica)}.text(); }

    std::string randomValue(const std::string& member) {
        static const char* const kValues[] = {
            R"("plain")", R"("caf\u00e9 \"q\" \\ \n")", R"("\ud83d\ude00")", "-12.50", "1e2", "-0", "0.001",
            "123456789012345678901234567890", "true", "null", R"({"b":1,"a":[1,2.0]})", "[]",
        };
        if (random_() % 2 == 0) return encodeText(member + std::to_string(random_() % 1000));
        return kValues[random_() % std::size(kValues)];
    }

    std::map<std::string, std::string> randomValues() {
        std::map<std::string, std::string> values;
        for (const char* member : {"cat", "desc", "amount", "note"}) {
            if (random_() % 4 != 0) values[member] = randomValue(member);
        }
        return values;
    }

    static std::string bodyOf(const std::map<std::string, std::string>& values) {
        std::string body;
        for (const auto& [member, value] : values) body += (body.empty() ? "{" : ",") + encodeText(member) + ":" + value;
        return body.empty() ? "{}" : body + "}";
    }

    void edit(RecordState& replica, size_t at) {
        std::map<std::string, std::string> values;
        if (auto members = canonicalMembers(replica.body)) values.insert(members->begin(), members->end());
        const std::string member = std::vector<std::string>{"cat", "desc", "amount", "note"}[random_() % 4];
        if (random_() % 5 == 0) {
            values.erase(member);
        } else {
            values[member] = randomValue(member);
        }
        replica.stamps.change(member, next(at));
        replica.body = bodyOf(values);
    }

    std::mt19937 random_;
    std::vector<RecordState> replicas_;
    std::vector<RecordState> seen_;
    int clock_ = 0;
};

inline unsigned mergeSeedFromEnvironment() {
    const char* seed = std::getenv("NORV_MERGE_SEED");
    return seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 20270103u;
}

}  // namespace norv::test
