#pragma once
// How two versions of one record merge: the one rule of sync, computed the same way by every
// device (here) and by the server (merge_record, ServerSchema.cpp), deciding by stamps and counts
// alone, never by a value.
//
// A record is its life and its members. Its life counts its creations and deletions (a causal
// length): 1 once created, 2 once deleted, 3 once created again, and so on; odd is alive. A
// record is created where it did not exist (never, or not since its deletion), every member then
// stamped at the creation; it is deleted whole, and the deletion has a stamp of its own. Each
// member is a value (absent is a value too) with the stamp of its last change and the stamp it
// replaced (MemberMerge.hpp). Two versions merge so:
//  - the longer life wins whole: a deletion wins over the life it ends, whatever was edited in it
//    meanwhile on a device that had not heard of the deletion, and a record written again after
//    its deletion is back whole, whatever was edited in the old life meanwhile;
//  - of one life, two deletions give the later one; two live versions (created on two devices
//    at once, say by importing one file on both, or edited apart) merge member by member: each
//    member takes the value with the greater stamp (MemberMerge.hpp), a tie keeping the local
//    one (one stamp is one change: its value is the same everywhere). A body that is not a JSON
//    object as the server reads it (jsonb: no NUL in a string) cannot merge by member: the later
//    version wins whole.
// So the merge is commutative, associative and idempotent (a join): versions may arrive in any
// order, twice, or merged with others on the way, and every replica that has seen the same
// versions holds the same record.
//
// A version from before lives were counted has life 0. Against it the rule it had still holds:
// between a deletion and a live version the later stamp wins whole; two live ones merge member by
// member. Pure functions; safe from any thread.

#include "NorvSyncLib/store/MemberMerge.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

struct RecordState {
    std::int64_t life = 0;  // creations and deletions counted; 0: not counted (an older version)
    bool deleted = false;   // of a counted life, whether it is even
    std::string body;       // its members as a JSON object; empty when deleted
    MemberStamps stamps{""};  // its members' stamps; of a deleted record, the deletion's stamp
};

struct MergedState {
    RecordState state;
    bool takesAnyIncoming = false;  // the result is not the local version
    bool takesAllIncoming = false;  // the result is the incoming version
    std::vector<MemberConflict> conflicts;  // local values overwritten without being known
};

// `isData(member)` tells the members a person edits from those the store sets, which are merged
// but never reported as conflicts.
MergedState mergeRecords(const RecordState& local, const RecordState& incoming, bool (*isData)(std::string_view member));

}  // namespace norv
