#pragma once
// A digest of the records a replica holds, to tell in a few kilobytes whether two replicas hold
// the same: every record's (kind, key, stamp) falls into one of kDigestBuckets buckets by a hash,
// and each bucket keeps how many records it has and the sum of their 64-bit hashes. Two buckets
// that agree hold the same records at the same stamps (short of a hash collision); only the
// buckets that differ need their records compared. The hash is MD5 of "kind|KEY|stamp" (KEY
// the canonical upper-case text): PostgreSQL computes the same with its built-in md5().

#include <array>
#include <cstdint>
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

DigestPlace digestPlace(std::string_view kind, std::string_view key, std::string_view stamp);

}  // namespace norv
