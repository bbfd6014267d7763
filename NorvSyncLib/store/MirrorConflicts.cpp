/*
 * Stores the member values lost in merges as rows of mirror_conflicts and turns them back into
 * messages for display. noteConflicts adds the rows of one record and then removes expired ones;
 * recentConflicts applies the same age limit itself, so expired rows do not show even when no
 * later conflict has removed them. Stamps are stored as text and split into device and time when
 * read.
 */
#include "NorvSyncLib/store/MirrorConflicts.hpp"

#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"

#include <simdjson.h>

namespace norv {
namespace {

using sqlite::Database;

// A text as it is, any other JSON value as JSON; nothing for an absent member.
std::optional<std::string> shownValue(const std::string& json) {
    if (json.empty()) return std::nullopt;
    simdjson::dom::parser parser;
    std::string_view text;
    // The JSON text "red" is shown without its quotes, while 12 or {"a":1} fails the conversion to
    // a string and is shown as stored.
    if (parser.parse(json).get(text) == simdjson::SUCCESS) return std::string(text);
    return json;
}

TimePoint instantOf(std::int64_t millis) { return TimePoint(std::chrono::milliseconds(millis)); }

// A stamp that does not parse leaves both device and time empty, and the conflict is still listed.
void setChange(const std::string& stampText, std::string& device, std::string& at) {
    auto stamp = Stamp::parse(stampText);
    device = stamp ? stamp->device : "";
    at = stamp ? formatTimestamp(instantOf(stamp->wallMillis)) : "";
}

}  // namespace

void noteConflicts(Database& db, const char* kind, const std::string& key, const std::vector<MemberConflict>& conflicts,
                   std::int64_t nowMillis) {
    // Returning here also skips the cleanup below, which costs a write.
    if (conflicts.empty()) return;
    for (const auto& conflict : conflicts) {
        db.prepared("INSERT INTO mirror_conflicts (kind, key, member, kept, overwritten, kept_stamp, overwritten_stamp, noted) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            ->bind(1, std::string_view(kind))
            .bind(2, key)
            .bind(3, conflict.member)
            .bind(4, conflict.kept)
            .bind(5, conflict.overwritten)
            .bind(6, conflict.keptStamp.stamp)
            .bind(7, conflict.overwrittenStamp.stamp)
            .bind(8, nowMillis)
            .run();
    }
    // A row exactly 30 days old stays, which matches the >= in recentConflicts.
    db.prepared("DELETE FROM mirror_conflicts WHERE noted < ?")->bind(1, nowMillis - kConflictsKeptMillis).run();
}

std::vector<ConflictDTO> recentConflicts(Database& db, std::int64_t nowMillis) {
    // Rows from one noteConflicts call share the same time, so the id settles their order.
    auto query = db.prepared("SELECT kind, key, member, kept, overwritten, kept_stamp, overwritten_stamp, noted "
                             "FROM mirror_conflicts WHERE noted >= ? ORDER BY noted DESC, id DESC");
    query->bind(1, nowMillis - kConflictsKeptMillis);
    std::vector<ConflictDTO> found;
    while (query->step()) {
        ConflictDTO conflict{.kind = query->text(0), .key = query->text(1), .field = query->text(2),
                             .kept = shownValue(query->text(3)), .overwritten = shownValue(query->text(4))};
        setChange(query->text(5), conflict.keptDevice, conflict.keptAt);
        setChange(query->text(6), conflict.overwrittenDevice, conflict.overwrittenAt);
        conflict.noticedAt = formatTimestamp(instantOf(query->integer(7)));
        found.push_back(std::move(conflict));
    }
    return found;
}

}  // namespace norv
