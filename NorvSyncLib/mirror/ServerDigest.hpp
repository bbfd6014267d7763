#pragma once
// The server's side of a verification: the digest of what the server holds (see RecordDigest),
// computed by the server itself, and the records of the buckets that differ. Only rows a device
// can take part (a known kind, a stamp, a canonical key): a row no device can apply would
// otherwise differ for ever.

#include "NorvSyncLib/mirror/ledger/MirrorChange.hpp"
#include "NorvSyncLib/mirror/ledger/RecordDigest.hpp"

#include <libpq-fe.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace norv {

struct ServerDigest {
    Digest digest{};
    // In the same snapshot: how many changes of other devices are numbered after the number the
    // device has pulled up to (a device's own changes it holds already).
    std::int64_t othersNotPulled = 0;
};

// Leaves out `leftOut` (records whose changes are on their way from this device), whatever the
// server holds of them, in the same snapshot.
ServerDigest serverDigest(PGconn* server, const std::string& schemaName, const std::vector<KeyStamp>& leftOut = {},
                          std::int64_t pulledUpTo = 0, const std::string& device = "");

// The server's records in the given buckets, with their digests.
std::vector<KeyStamp> serverStampsIn(PGconn* server, const std::string& schemaName, const std::set<int>& buckets);

// The server's changes of the given records, as a pull has them.
std::vector<MirrorChange> serverChangesOf(PGconn* server, const std::string& schemaName, const std::vector<KeyStamp>& records);

}  // namespace norv
