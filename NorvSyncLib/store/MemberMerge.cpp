/*
 * Merges two JSON bodies of one record member by member, and keeps the compact table of stamps
 * that decides each member's winner. MemberStamps answers for a member from its own entry, then
 * from the shared rest entry, then from the record stamp. mergeMembers reads both bodies into
 * canonical members, walks the union of names and builds the merged body, stamps and conflicts in
 * one pass. Stamps are compared as plain strings throughout, so their byte order has to be their
 * order in time.
 */
#include "NorvSyncLib/store/MemberMerge.hpp"

#include "NorvSyncLib/protocol/CanonicalJson.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"

#include <simdjson.h>

#include <algorithm>
#include <utility>

namespace norv {
namespace {

// A body's top-level members, each value in canonical form: the server reads a body so too.
using Members = CanonicalMembers;

std::optional<Members> membersOf(std::string_view body) { return canonicalMembers(body); }

// The pointer reaches into `members`, so it holds only while that list lives unchanged. Null means
// the member is absent, which differs from a member whose value is JSON null.
const std::string* valueIn(const Members& members, std::string_view key) {
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

// An absent member becomes empty text, which no JSON value can be: even an empty string is written
// with its two quotes.
std::string textOf(const std::string* value) { return value ? *value : std::string(); }

// [stamp, base] as JSON.
std::string pairText(const MemberStamp& value) { return "[" + encodeText(value.stamp) + "," + encodeText(value.base) + "]"; }

std::optional<MemberStamp> readPair(simdjson::dom::element element) {
    simdjson::dom::array pair;
    if (element.get(pair) != simdjson::SUCCESS || pair.size() != 2) return std::nullopt;
    std::string_view stamp, base;
    if (pair.at(0).get(stamp) != simdjson::SUCCESS || pair.at(1).get(base) != simdjson::SUCCESS) return std::nullopt;
    return MemberStamp{std::string(stamp), std::string(base)};
}

}  // namespace

MemberStamps::MemberStamps(std::string recordStamp) : record_(std::move(recordStamp)) {}

// The record stamp is taken as given: entries go straight into the fields and do not raise it,
// unlike those passed through set and setRest.
MemberStamps MemberStamps::read(const std::string& recordStamp, std::string_view text) {
    MemberStamps stamps(recordStamp);
    if (text.empty()) return stamps;
    thread_local simdjson::dom::parser parser;  // its buffers are kept from one record to the next
    simdjson::dom::object object;
    if (parser.parse(text.data(), text.size()).get(object) != simdjson::SUCCESS) return stamps;
    for (const auto field : object) {
        auto value = readPair(field.value);
        // One bad pair discards the entries already read too, so a half-read table is never used.
        if (!value) return MemberStamps(recordStamp);
        if (field.key.empty()) {
            stamps.rest_ = std::move(*value);
        } else {
            stamps.listed_[std::string(field.key)] = std::move(*value);
        }
    }
    return stamps;
}

MemberStamps MemberStamps::whole(const std::string& recordStamp, const std::string& base) {
    MemberStamps stamps(recordStamp);
    stamps.rest_ = MemberStamp{recordStamp, base};
    return stamps;
}

MemberStamp MemberStamps::of(std::string_view member) const {
    // Listed entries come first; an unlisted member shares the rest entry, or the record stamp
    // with no base while that is unset.
    if (auto listed = listed_.find(member); listed != listed_.end()) return listed->second;
    return rest_.value_or(MemberStamp{record_, ""});
}

// With record stamp "5" and no rest entry, raising to "7" first pins the rest at "5". Otherwise
// every unlisted member would seem to have changed at "7".
void MemberStamps::raiseRecordStamp(const std::string& stamp) {
    if (stamp <= record_) return;
    if (!rest_) rest_ = MemberStamp{record_, ""};  // the members not listed keep the stamp they had
    record_ = stamp;
}

void MemberStamps::set(const std::string& member, MemberStamp value) {
    // This has to precede the assignment, since the move below empties the value's stamp.
    raiseRecordStamp(value.stamp);
    listed_[member] = std::move(value);
}

void MemberStamps::setRest(MemberStamp value) {
    raiseRecordStamp(value.stamp);
    rest_ = std::move(value);
}

// The old stamp is looked up before set runs and becomes the new base. From a record whole at "5",
// changing a at "7" gives a the pair "7", "5" and leaves the other members at "5".
void MemberStamps::change(const std::string& member, const std::string& stamp) { set(member, {stamp, of(member).stamp}); }

MemberStamps MemberStamps::rewritten(const std::function<std::string(const std::string&)>& rewrite) const {
    const auto pair = [&](const MemberStamp& value) { return MemberStamp{rewrite(value.stamp), rewrite(value.base)}; };
    // The rewritten record stamp is only the starting point; setRest and set raise it when a
    // rewritten entry is greater.
    MemberStamps stamps(rewrite(record_));
    if (rest_) stamps.setRest(pair(*rest_));
    for (const auto& [member, value] : listed_) stamps.set(member, pair(value));
    return stamps;
}

MemberStamp MemberStamps::rest() const { return rest_.value_or(MemberStamp{record_, ""}); }

std::vector<std::string> MemberStamps::listed() const {
    std::vector<std::string> names;
    for (const auto& [member, value] : listed_) names.push_back(member);
    return names;
}

std::string MemberStamps::text() const {
    const MemberStamp rest = rest_.value_or(MemberStamp{record_, ""});
    std::string text;
    if (rest != MemberStamp{record_, ""}) text += encodeText("") + ":" + pairText(rest);
    for (const auto& [member, value] : listed_) {
        // A member equal to the rest entry can be dropped, because a lookup after reading the text
        // back falls through to the same pair.
        if (value == rest) continue;
        if (!text.empty()) text += ',';
        text += encodeText(member) + ":" + pairText(value);
    }
    return text.empty() ? text : "{" + text + "}";
}

// Values are compared in canonical form, so differences in spacing alone do not count. New and
// altered names come first in the order of `after`, then removed ones in the order of `before`.
std::optional<std::vector<std::string>> changedMembers(std::string_view before, std::string_view after) {
    auto old = membersOf(before), now = membersOf(after);
    if (!old || !now) return std::nullopt;
    std::vector<std::string> changed;
    for (const auto& [name, value] : *now) {
        const std::string* was = valueIn(*old, name);
        if (!was || *was != value) changed.push_back(name);
    }
    for (const auto& [name, value] : *old) {
        if (!valueIn(*now, name)) changed.push_back(name);
    }
    return changed;
}

namespace {

// Every member either side names, in the local body's order, then the incoming body's, then those
// only listed in the stamps (absent members with stamps of their own).
std::vector<std::string> namesOf(const Members& mine, const MemberStamps& local, const Members& theirs,
                                 const MemberStamps& incoming) {
    std::vector<std::string> names;
    const auto add = [&](const std::string& name) {
        // A name keeps the place where it was first seen, which fixes the order of the merged
        // body.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const auto& [name, value] : mine) add(name);
    for (const auto& [name, value] : theirs) add(name);
    for (const auto& name : local.listed()) add(name);
    for (const auto& name : incoming.listed()) add(name);
    return names;
}

}  // namespace

std::optional<MergedRecord> mergeMembers(std::string_view localBody, const MemberStamps& local,
                                         std::string_view incomingBody, const MemberStamps& incoming,
                                         bool (*isData)(std::string_view member)) {
    auto mine = membersOf(localBody), theirs = membersOf(incomingBody);
    if (!mine || !theirs) return std::nullopt;
    // The members neither side names are at the later of the two sides' stamps for them.
    const bool restFromIncoming = incoming.rest().stamp > local.rest().stamp;
    // takesAllIncoming starts from the rest entries alone, with a tie counted as incoming, and the
    // loop can only turn it false.
    MergedRecord merged{.stamps = MemberStamps(std::max(local.recordStamp(), incoming.recordStamp())),
                        .takesAllIncoming = local.rest().stamp <= incoming.rest().stamp};
    merged.stamps.setRest(restFromIncoming ? incoming.rest() : local.rest());
    merged.takesAnyIncoming = restFromIncoming;
    std::string body;
    for (const auto& name : namesOf(*mine, local, *theirs, incoming)) {
        const MemberStamp ours = local.of(name), other = incoming.of(name);
        // An equal stamp keeps the local value, so applying the same change twice takes nothing
        // the second time.
        const bool takesIncoming = other.stamp > ours.stamp;
        const std::string* value = takesIncoming ? valueIn(*theirs, name) : valueIn(*mine, name);
        const std::string* lost = takesIncoming ? valueIn(*mine, name) : valueIn(*theirs, name);
        // The stamp is recorded even when the winner is an absent member, so that the removal
        // still beats older values in later merges.
        merged.stamps.set(name, takesIncoming ? other : ours);
        if (takesIncoming) {
            merged.takesAnyIncoming = true;
            // Made without knowing our value, which differed: ours is overwritten.
            if (ours.stamp > other.base && textOf(value) != textOf(lost) && isData(name)) {
                // If ours is at "7" and the incoming change is "8" with base "5", it was made
                // without seeing "7", so differing values conflict. With base "7" it replaced ours
                // knowingly and nothing is recorded. Only incoming wins are noted here.
                merged.conflicts.push_back({name, textOf(value), textOf(lost), other, ours});
            }
        }
        if (other.stamp < ours.stamp) merged.takesAllIncoming = false;
        // The winning side lacks the member, so it stays out of the body.
        if (!value) continue;
        body += body.empty() ? "{" : ",";
        body += encodeText(name) + ":" + *value;
    }
    merged.body = body.empty() ? "{}" : body + "}";
    return merged;
}

}  // namespace norv
