#pragma once
// Records merge member by member: each top-level member of a record's JSON body carries the stamp
// of its last change and the stamp it replaced (its base). Two versions of a record merge by
// taking, for each member, the value with the greater stamp (an absent member is a value too). A
// member changed on both sides since they last agreed (the winner's base is older than the
// loser's stamp: the winner was made without knowing the loser's value) is a conflict, and what
// it overwrote is kept for the person to see. Members neither side names (absent on both) are at
// the greater of the two sides' stamps for the members they do not list. A body reads as the
// server's jsonb reads it (CanonicalJson.hpp): members come out in its order, values in its form.
// Pure functions; internal to the store.
//
// The stamps' stored and wire form is a JSON object: "" names the stamp of every member not listed
// (when absent, the record's own stamp), each other key a member's [stamp, base]. An empty text:
// every member at the record's stamp, with no base (a record written whole).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

struct MemberStamp {
    std::string stamp;  // the change that set the member; "" for none
    std::string base;   // the stamp the member had before that change; "" for none
    bool operator==(const MemberStamp&) const = default;
};

class MemberStamps {
public:
    // Every member at `recordStamp`, with no base.
    explicit MemberStamps(std::string recordStamp);
    // `text` in the form above; a text that does not read counts as empty (the record whole).
    static MemberStamps read(const std::string& recordStamp, std::string_view text);
    // Every member at `recordStamp`, changed knowing the record as of `base`.
    static MemberStamps whole(const std::string& recordStamp, const std::string& base);

    MemberStamp of(std::string_view member) const;
    // The member changed by a change stamped `stamp`.
    void change(const std::string& member, const std::string& stamp);
    void set(const std::string& member, MemberStamp value);
    // The stamp of every member not listed.
    void setRest(MemberStamp value);
    // The record's stamp: what it was made with, raised to the greatest stamp set since.
    const std::string& recordStamp() const { return record_; }
    void raiseRecordStamp(const std::string& stamp);
    // The same stamps, each stamp and base as `rewrite` answers it; the record's stamp then the
    // greatest of them.
    MemberStamps rewritten(const std::function<std::string(const std::string&)>& rewrite) const;
    // The members listed with stamps of their own, and the stamp of every other member.
    std::vector<std::string> listed() const;
    MemberStamp rest() const;
    // The form above; empty when every member is at the record's stamp with no base.
    std::string text() const;

private:
    std::string record_;
    std::optional<MemberStamp> rest_;  // unset: the record's stamp, no base
    std::map<std::string, MemberStamp, std::less<>> listed_;
};

// The top-level members whose values differ between two bodies of one record (present in one
// only counts). Nothing when either does not read as a JSON object.
std::optional<std::vector<std::string>> changedMembers(std::string_view before, std::string_view after);

struct MemberConflict {
    std::string member;
    std::string kept, overwritten;             // JSON values; "" for an absent member
    MemberStamp keptStamp, overwrittenStamp;
};

struct MergedRecord {
    std::string body;  // the merged JSON object
    MemberStamps stamps{""};
    bool takesAnyIncoming = false;  // a member came from the incoming side
    bool takesAllIncoming = false;  // every member did (the merged body is the incoming one)
    std::vector<MemberConflict> conflicts;
};

// Merges an incoming version of a record into the local one. `isData(member)` tells the members a
// person edits from those the store sets (modification times), which are merged but never
// reported as conflicts. Nothing when a body is not a JSON object jsonb reads.
std::optional<MergedRecord> mergeMembers(std::string_view localBody, const MemberStamps& local,
                                         std::string_view incomingBody, const MemberStamps& incoming,
                                         bool (*isData)(std::string_view member));

}  // namespace norv
