#pragma once
// Changes going to and coming from the mirror's server (see ServerSchema for its tables).

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norv {

struct MirrorChange {
    std::string kind;   // "transaction" or "session"
    std::string key;    // the record's uuid or the session's id
    std::string stamp;  // Stamp::text() of the change
    bool deleted = false;
    std::string body;  // the record or session as JSON; empty for a delete
    std::int64_t number = 0;  // given by the server; 0 for a change not pushed yet

    bool operator==(const MirrorChange&) const = default;
};

// Pushes `changes` in one server transaction. Pushes are serialised by a lock of the schema's own,
// so that the numbers of accepted changes are taken in commit order: a device that has seen
// number N can never later find a number below N committed. Per record, a change is accepted only
// when its stamp is greater than the stored one. Tells listeners with one notification, whose
// payload is `pushingDevice`. That is not the device of any stamp: a device also pushes records
// it took from others, with their stamps, and those others must not take its news for their own.
void pushChanges(PGconn* server, const std::string& schemaName, const std::vector<MirrorChange>& changes,
                 const std::string& pushingDevice);

struct PulledChanges {
    std::vector<MirrorChange> changes;  // in number order
    std::int64_t lastNumber = 0;        // the number to ask after next time
};

// At most `limit` accepted changes numbered after `afterNumber` that were not made by
// `skippedDevice` (a device has its own changes already), and how far that reaches.
PulledChanges pullChanges(PGconn* server, const std::string& schemaName, std::int64_t afterNumber, int limit,
                          const std::string& skippedDevice = "");

// The notification channel of the schema, for LISTEN (a quoted identifier) and pg_notify (a text).
std::string notificationChannel(const std::string& schemaName);

}  // namespace norv
