#include "NorvSyncLib/mirror/ledger/RecordMerge.hpp"


namespace norv {
namespace {

MergedState whole(const RecordState& local, const RecordState& incoming, bool incomingWins) {
    return {incomingWins ? incoming : local, incomingWins, incomingWins, {}};
}

// Of one life, both deleted: the later deletion.
MergedState laterDeletion(const RecordState& local, const RecordState& incoming) {
    return whole(local, incoming, incoming.stamps.recordStamp() > local.stamps.recordStamp());
}

MergedState memberByMember(const RecordState& local, const RecordState& incoming, bool (*isData)(std::string_view)) {
    // Bodies read as the server reads them (MemberMerge.hpp): one that does not read there does
    // not read here.
    auto members = mergeMembers(local.body, local.stamps, incoming.body, incoming.stamps, isData);
    if (!members) return whole(local, incoming, incoming.stamps.recordStamp() > local.stamps.recordStamp());
    const std::int64_t life = std::max(local.life, incoming.life);
    return MergedState{{life, false, std::move(members->body), std::move(members->stamps)},
                       members->takesAnyIncoming || incoming.life > local.life,
                       members->takesAllIncoming && incoming.life >= local.life,
                       std::move(members->conflicts)};
}

// Against a version from before lives were counted.
MergedState mergeUncounted(const RecordState& local, const RecordState& incoming, bool (*isData)(std::string_view)) {
    if (!local.deleted && !incoming.deleted) return memberByMember(local, incoming, isData);
    if (local.deleted && incoming.deleted) return laterDeletion(local, incoming);
    const bool incomingLater = incoming.stamps.recordStamp() > local.stamps.recordStamp();
    return whole(local, incoming, incomingLater);
}

}  // namespace

MergedState mergeRecords(const RecordState& local, const RecordState& incoming, bool (*isData)(std::string_view member)) {
    if (local.life == 0 || incoming.life == 0) return mergeUncounted(local, incoming, isData);
    if (local.life != incoming.life) return whole(local, incoming, incoming.life > local.life);
    if (local.deleted || incoming.deleted) return laterDeletion(local, incoming);
    return memberByMember(local, incoming, isData);
}

}  // namespace norv
