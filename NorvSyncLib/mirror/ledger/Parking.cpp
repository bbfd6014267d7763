/*
 * Keeps changes that cannot go on yet as rows of mirror_parked, at most one per direction, kind
 * and key. A change is written by park, read back by parkedIn and removed by unpark; reading a
 * change back leaves its row in place, so the caller must unpark it. The remaining functions only
 * read: whether a direction has rows, the wall time of the earliest incoming stamp, and lines of
 * text for the user.
 */
#include "NorvSyncLib/mirror/ledger/Parking.hpp"

#include "NorvSyncLib/store/HybridClock.hpp"

#include <algorithm>

namespace norv::parking {

using sqlite::Database;

// An equal stamp in the same life also replaces the row, so parking the same change again
// refreshes its note. A shorter life never replaces a longer one, however late its stamp: life 2
// with an early stamp stays when life 1 arrives with a later one.
void park(Database& db, const char* direction, const ParkedChange& parked) {
    // Of two changes of a record, the one of the longer life, or of the later stamp in one life.
    db.prepared("INSERT INTO mirror_parked (direction, kind, key, stamp, deleted, body, note, members, life) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (direction, kind, key) DO UPDATE SET "
                "stamp = excluded.stamp, deleted = excluded.deleted, body = excluded.body, note = excluded.note, "
                "members = excluded.members, life = excluded.life WHERE excluded.life > mirror_parked.life OR "
                "(excluded.life = mirror_parked.life AND excluded.stamp >= mirror_parked.stamp)")
        ->bind(1, std::string_view(direction))
        .bind(2, parked.change.kind)
        .bind(3, parked.change.key)
        .bind(4, parked.change.stamp)
        .bind(5, std::int64_t{parked.change.deleted})
        .bind(6, parked.change.body)
        .bind(7, parked.note)
        .bind(8, parked.change.members)
        .bind(9, parked.change.life)
        .run();
}

// Removes the row whatever stamp or life it holds; where there is none, nothing happens.
void unpark(Database& db, const char* direction, const std::string& kind, const std::string& key) {
    db.prepared("DELETE FROM mirror_parked WHERE direction = ? AND kind = ? AND key = ?")
        ->bind(1, std::string_view(direction))
        .bind(2, kind)
        .bind(3, key)
        .run();
}

std::vector<MirrorChange> parkedIn(Database& db, const char* direction) {
    std::vector<MirrorChange> parked;
    auto query = db.prepared("SELECT kind, key, stamp, deleted, body, members, life FROM mirror_parked WHERE direction = ?");
    query->bind(1, std::string_view(direction));
    while (query->step()) {
        // The fields follow the member order of MirrorChange. The plain 0 fills the one between
        // body and members, for which the query has no column. The rows come in no promised order,
        // as the query sorts by nothing.
        parked.push_back({query->text(0), query->text(1), query->text(2), query->integer(3) != 0, query->text(4), 0, query->text(5),
                          query->integer(6)});
    }
    return parked;
}

bool anyParked(Database& db, const char* direction) {
    auto query = db.prepared("SELECT EXISTS (SELECT 1 FROM mirror_parked WHERE direction = ?)");
    query->bind(1, std::string_view(direction));
    return query->step() && query->integer(0) != 0;
}

std::optional<std::int64_t> earliestIncomingWall(Database& db) {
    // min() over no rows still yields one row, holding NULL, hence the isNull test besides step().
    // The smallest stamp is found by SQL comparison, so this relies on stamps sorting by their
    // wall time. The literal 'in' must stay the same text as kIncoming.
    auto query = db.prepared("SELECT min(stamp) FROM mirror_parked WHERE direction = 'in'");
    auto stamp = query->step() && !query->isNull(0) ? Stamp::parse(query->text(0)) : std::nullopt;
    if (!stamp) return std::nullopt;
    return stamp->wallMillis;
}

namespace {

// Whole units, rounded down: 47 hours gives "47 hours", 50 hours gives "2 days". Anything under an
// hour, or already past, gives "1 hours".
std::string aheadText(std::int64_t millis) {
    constexpr std::int64_t hour = 3600 * 1000, day = 24 * hour;
    if (millis >= 2 * day) return std::to_string(millis / day) + " days";
    return std::to_string(std::max<std::int64_t>(millis / hour, 1)) + " hours";
}

}  // namespace

std::vector<std::string> notes(Database& db, std::int64_t wallNowMillis, std::int64_t most) {
    std::vector<std::string> notes;
    // The limit applies after sorting by direction, so rows of "in" use it up before those of
    // "kind", "out" and "parent".
    auto query = db.prepared("SELECT direction, kind, key, stamp, note FROM mirror_parked ORDER BY direction, stamp LIMIT ?");
    query->bind(1, most);
    while (query->step()) {
        const std::string direction = query->text(0), kind = query->text(1), key = query->text(2);
        auto stamp = Stamp::parse(query->text(3));
        if (direction == kAwaitingParent) {
            notes.push_back("a change of " + kind + " " + key + " waits for the record it belongs to");
        } else if (direction == kUnknownKind) {
            notes.push_back("a change of kind \"" + kind + "\" (" + key + ") from a newer version is kept until this one is upgraded");
        } else if (direction == kIncoming && stamp) {
            notes.push_back("a change from device " + stamp->device + " is " + aheadText(stamp->wallMillis - wallNowMillis) +
                            " ahead of this clock (" + kind + " " + key + "); it waits until this clock catches up");
        } else {
            notes.push_back(kind + " " + key + " is not sent: " + query->text(4));
        }
    }
    return notes;
}

}  // namespace norv::parking
