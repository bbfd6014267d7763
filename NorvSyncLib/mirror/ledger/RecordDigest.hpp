#pragma once
// A digest of the records a replica holds, to tell in a few kilobytes whether two replicas hold
// the same: every record falls into one of kDigestBuckets buckets by a hash of what it is, and
// each bucket keeps how many records it has and the sum of their 64-bit hashes. Two buckets that
// agree hold the same records with the same contents (short of a hash collision); only the
// buckets that differ need their records compared.
//
// What a record is: its kind, key (canonical upper-case text), stamp and life, and, of a record
// that is not deleted, its body and its members' stamps, each in canonical form (CanonicalJson):
// the text "kind|KEY|stamp|life|body|stamps", or "kind|KEY|stamp|life|-" for a deletion. The
// stamps are an object naming "" (the members not listed) and every member the body has or the
// stamps list, each with its [stamp, base]. A body that is not canonical JSON is taken as it
// is, with the stamps of the members listed only. Its MD5 places the record: PostgreSQL computes
// the same (record_digest, ServerSchema.cpp) when a row is written.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norv {

constexpr int kDigestBuckets = 4096;

struct BucketDigest {
    std::int64_t count = 0;
    __int128 sum = 0;
    bool operator==(const BucketDigest&) const = default;
};

using Digest = std::array<BucketDigest, kDigestBuckets>;

struct DigestPlace {
    int bucket;         // the first 12 bits of the hash
    std::int64_t hash;  // the 64 bits after them
};

struct RecordContents {
    std::string_view kind, key, stamp;
    std::int64_t life = 0;
    bool deleted = false;
    std::string_view body, members;  // members: the stamps' stored form (MemberMerge.hpp)
};

// The record's MD5, as 32 lower-case hex digits.
std::string recordDigest(const RecordContents& record);

// Where a record of that MD5 (hex) falls; a text that is not one falls into bucket 0.
DigestPlace digestPlace(std::string_view digest);

}  // namespace norv
