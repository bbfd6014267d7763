#pragma once
// Changes going to and coming from the mirror's server (see ServerSchema for its tables).

#include "NorvSyncLib/mirror/ledger/MirrorChange.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace norv {

// Pushes `changes` in one statement (one round trip, one server transaction). Pushes are
// serialised by a lock of the schema's own, so that the numbers of accepted changes are taken in
// commit order: a device that has seen number N can never later find a number below N
// committed. Per record, the change is merged member by member into what the server holds (a
// deletion, or a record written after one, by the whole record's stamp).
// Tells listeners with one notification, whose payload is `pushingDevice`. That is not the device
// of any stamp: a device also pushes records it took from others, with their stamps, and those
// others must not take its news for their own. Throws std::runtime_error with the server's
// message when the server refuses the batch.
void pushChanges(PGconn* server, const std::string& schemaName, const std::vector<MirrorChange>& changes,
                 const std::string& pushingDevice);

struct PulledChanges {
    std::vector<MirrorChange> changes;  // in number order
    std::int64_t lastNumber = 0;        // the number to ask after next time
    // Read in the same snapshot as the changes: the schema's id, and the greatest number of any
    // accepted change. Numbers only rise on one server; a smaller one than a device has seen
    // means the server lost history (a restored dump, a truncated table).
    std::string serverId;
    std::int64_t newestNumber = 0;
    // Tombstones numbered below this may have been removed (0: none ever was): a device that had
    // pulled less may have missed deletions.
    std::int64_t purgedBelow = 0;
};

// At most `limit` accepted changes numbered after `afterNumber` that were not made by
// `skippedDevice` (a device has its own changes already), and how far that reaches. A row whose
// number the sequence never gave (written by hand) is passed over: it would move every device
// past all later changes.
PulledChanges pullChanges(PGconn* server, const std::string& schemaName, std::int64_t afterNumber, int limit,
                          const std::string& skippedDevice = "");

// Tells the server how far this device has pulled, and that it is alive.
void notePulled(PGconn* server, const std::string& schemaName, const std::string& device, std::int64_t number);

// Removes the tombstones every device seen within `kept` has pulled, unless that was done
// within the last day; how many it removed.
std::int64_t purgeTombstones(PGconn* server, const std::string& schemaName, std::chrono::hours kept);

// The notification channel of the schema, for LISTEN (a quoted identifier) and pg_notify (a text).
std::string notificationChannel(const std::string& schemaName);

// The changes as the push function's JSON argument.
std::string pushBatchJson(const std::vector<MirrorChange>& changes);

}  // namespace norv
