#include "NorvSyncLib/mirror/ledger/RecordMerge.hpp"

#include <algorithm>

namespace norv {
namespace {

MergedState whole(const RecordState& local, const RecordState& incoming, bool incomingWins) {
    return {incomingWins ? incoming : local, incomingWins, incomingWins, {}};
}

// The version of the later stamp, whole: of two deletions in one life, or where the versions
// cannot merge by member.
MergedState later(const RecordState& local, const RecordState& incoming) {
    return whole(local, incoming, incoming.stamps.recordStamp() > local.stamps.recordStamp());
}

MergedState memberByMember(const RecordState& local, const RecordState& incoming, bool (*isData)(std::string_view)) {
    // Bodies read as the server reads them (MemberMerge.hpp): one that does not read there does
    // not read here.
    auto members = mergeMembers(local.body, local.stamps, incoming.body, incoming.stamps, isData);
    if (!members) return later(local, incoming);
    const std::int64_t life = std::max(local.life, incoming.life);
    return MergedState{{life, false, std::move(members->body), std::move(members->stamps)},
                       members->takesAnyIncoming || incoming.life > local.life,
                       members->takesAllIncoming && incoming.life >= local.life,
                       std::move(members->conflicts)};
}

}  // namespace

// Against a version from before lives were counted, a deletion and a live version are of one
// life: the later stamp wins whole.
MergedState mergeRecords(const RecordState& local, const RecordState& incoming, bool (*isData)(std::string_view member)) {
    const bool counted = local.life != 0 && incoming.life != 0;
    if (counted && local.life != incoming.life) return whole(local, incoming, incoming.life > local.life);
    if (local.deleted || incoming.deleted) return later(local, incoming);
    return memberByMember(local, incoming, isData);
}

}  // namespace norv
