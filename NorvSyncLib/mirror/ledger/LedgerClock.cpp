// The ledger's time face: the server's time taken from a measurement, and the stamps made in
// another time brought into it, so that "the later change wins" holds in the server's time.

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"

#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"

#include <cstdlib>

namespace norv {

using sqlite::Database;

// A change made offline after the last measurement was stamped with the offset of then; when the
// offset measured now differs (the wall clock was set meanwhile: a dual boot, a dead battery), it
// is stamped again at the time it was made, in the server's time, so that its order against other
// devices' changes is its true order (never below the clock of the last measurement: it came after
// what this device had seen then). A clock that went far ahead of the server's time (a boot a year
// ahead) comes back, and every stamp far ahead is made anew: one bad boot costs nothing once the
// clock is right again.
void MirrorLedger::takeServerTime(std::int64_t offset) {
    std::lock_guard lock(timeMutex_);
    bool queued = false;
    port_.writeAndWait([&](Database& db) {
        const ServerTime saved = savedServerTimeOf(db).value_or(ServerTime{});
        port_.clock->setServerOffset(offset);
        if (std::llabs(offset - saved.offset) >= kShiftedAtLeastMillis) restampQueuedSince(db, saved, offset);
        queued = port_.clock->comeBackIfFarAhead() && restampFarAhead(db) > 0;
        saveServerTime(db, {offset, port_.clock->latest().text(), db.queryInteger("SELECT coalesce(max(id), 0) FROM mirror_outbox")});
    });
    if (queued) notifyQueued();
}

std::int64_t MirrorLedger::rawWallNow() const { return port_.clock->rawWallNow(); }

std::int64_t MirrorLedger::serverOffset() const { return port_.clock->serverOffset(); }

void MirrorLedger::restampQueuedSince(Database& db, const ServerTime& saved, std::int64_t offset) {
    struct Queued {
        std::string kind, keyBlob;
        std::int64_t madeAt;
    };
    std::vector<Queued> queued;
    auto entries = db.prepared("SELECT kind, key, madeAt FROM mirror_outbox WHERE id > ? AND madeAt IS NOT NULL ORDER BY id");
    entries->bind(1, saved.lastEntry);
    while (entries->step()) queued.push_back({entries->text(0), entries->blob(1), entries->integer(2)});
    const auto floor = Stamp::parse(saved.latest);
    for (const auto& entry : queued) {
        const MirroredKind* kind = mirroredKind(entry.kind);
        auto row = kind ? storedStampRow(db, kind->name, entry.keyBlob) : std::nullopt;
        auto stamp = row ? Stamp::parse(row->stamp) : std::nullopt;
        if (!stamp || stamp->device != port_.device) continue;
        const std::int64_t madeAt = std::max(entry.madeAt + offset, floor ? floor->wallMillis + 1 : 0);
        const std::int64_t shift = madeAt - stamp->wallMillis;
        // This device's stamps of changes since the measurement move with the change's own.
        const MemberStamps stamps = MemberStamps::read(row->stamp, row->members).rewritten([&](const std::string& text) {
            auto own = Stamp::parse(text);
            if (!own || own->device != port_.device || text <= saved.latest) return text;
            own->wallMillis += shift;
            return own->text();
        });
        storeStamp(db, kind->name, entry.keyBlob, stamps.recordStamp(), stamps.text(), row->life);
        if (auto moved = Stamp::parse(stamps.recordStamp())) port_.clock->observe(*moved);
    }
}

// Every record whose stamp is far ahead of the server's time, waiting or at rest, takes a stamp of
// now for what was far ahead, and goes to the server. How many.
std::int64_t MirrorLedger::restampFarAhead(Database& db) {
    const std::string limit = Stamp{port_.clock->wallNow() + HybridClock::kLargestSkewMillis + 1, 0, ""}.text();
    std::vector<std::pair<const MirroredKind*, std::string>> ahead;
    for (const auto& kind : mirroredKinds()) {
        auto rows = db.prepared(std::string("SELECT uuid FROM ") + kind.table + " WHERE mirrorStamp >= ?");
        rows->bind(1, limit);
        while (rows->step()) ahead.emplace_back(&kind, rows->blob(0));
    }
    auto kept = db.prepared("SELECT kind, key FROM mirror_stamps WHERE stamp >= ?");
    kept->bind(1, limit);
    while (kept->step()) {
        if (const MirroredKind* kind = mirroredKind(kept->text(0))) ahead.emplace_back(kind, kept->blob(1));
    }
    for (const auto& [kind, keyBlob] : ahead) {
        auto row = storedStampRow(db, kind->name, keyBlob);
        if (!row) continue;
        const std::string now = port_.clock->tick().text();
        const MemberStamps stamps = MemberStamps::read(row->stamp, row->members).rewritten([&](const std::string& text) {
            return text >= limit ? now : text;
        });
        storeStamp(db, kind->name, keyBlob, stamps.recordStamp(), stamps.text(), row->life);
        queueInOutbox(db, kind->name, keyBlob);
    }
    return static_cast<std::int64_t>(ahead.size());
}

}  // namespace norv
