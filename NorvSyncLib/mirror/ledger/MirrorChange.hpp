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
    std::int64_t life = 0;  // the record's creations and deletions (RecordMerge.hpp); 0: not counted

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

// What a verification compares: a record's kind, key and stamp, whether it is a tombstone, and
// its digest (RecordDigest.hpp: what it is).
struct KeyStamp {
    std::string kind, key, stamp;
    bool deleted = false;
    std::string digest;
    auto operator<=>(const KeyStamp&) const = default;
};

// What a store holds, leaving out the records that wait in its outbox (they differ from the
// server by design until pushed), and those records (kind and key), read in one snapshot.
struct RestingDigest {
    Digest digest{};
    std::vector<KeyStamp> waiting;
};

// A store's records at rest in some buckets, and every record waiting in its outbox (kind and key).
struct BucketStamps {
    std::vector<KeyStamp> atRest, waiting;
};

// What merging changes fetched by a repair did: records changed here, and records queued for the
// server because what they hold here is not all in the server's.
struct TakenRecords {
    std::int64_t changed = 0, queued = 0;
};

// What forgetting the records a server no longer holds did: tombstones forgotten, and records
// still here deleted.
struct ForgottenRecords {
    std::int64_t tombstones = 0, deleted = 0;
};

}  // namespace norv
