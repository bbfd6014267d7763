#pragma once
// The words the two halves of the mirror speak: a change of one record as it travels between the
// store's ledger and the server, what cannot go on yet, a batch of the outbox, and what a
// verification compares. Plain values; the network half (pusher, puller, verification) knows the
// ledger by these alone.

#include "NorvSyncLib/mirror/ledger/RecordDigest.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace norv {

struct MirrorChange {
    std::string kind;   // "transaction", "session" or "step"
    std::string key;    // the record's uuid or the session's id, canonical text
    std::string stamp;  // Stamp::text() of the change
    bool deleted = false;
    std::string body;  // the record or session as JSON; empty for a delete
    std::int64_t number = 0;  // given by the server; 0 for a change not pushed yet
    std::string members;  // the stamps of the body's members (MemberMerge.hpp); empty: all at `stamp`

    bool operator==(const MirrorChange&) const = default;
};

// A change that cannot go on, and why (shown to the user).
struct ParkedChange {
    MirrorChange change;
    std::string note;
};

// The oldest entries of an outbox.
struct OutboxBatch {
    std::vector<MirrorChange> changes;       // to push
    std::vector<ParkedChange> unencodable;   // records that exist but cannot be encoded
    std::int64_t lastId = 0;  // the outbox place of the last entry taken; 0: none
};

// What a verification compares: a record's kind, key and stamp (and, of a record here, whether
// it is a tombstone).
struct KeyStamp {
    std::string kind, key, stamp;
    bool deleted = false;
    auto operator<=>(const KeyStamp&) const = default;
};

// What a store holds, leaving out the records that wait in its outbox (they differ from the
// server by design until pushed), and those records with their stamps, read in one snapshot.
struct RestingDigest {
    Digest digest{};
    std::vector<KeyStamp> waiting;
};

// A store's (kind, key, stamp) in some buckets: those at rest, and those waiting in the outbox.
struct BucketStamps {
    std::vector<KeyStamp> atRest, waiting;
};

// What forgetting the records a server no longer holds did: tombstones forgotten, and records
// still here deleted.
struct ForgottenRecords {
    std::int64_t tombstones = 0, deleted = 0;
};

}  // namespace norv
