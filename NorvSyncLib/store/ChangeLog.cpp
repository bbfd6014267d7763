#include "NorvSyncLib/store/ChangeLog.hpp"

#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/DataStoreError.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"

#include <array>
#include <cstring>

namespace norv {
namespace {

// In the order of the codes the triggers write.
constexpr std::array<const char*, 2> kKindNames = {kTransactionKind, kSessionKind};
constexpr std::array<const char*, 3> kSourceNames = {"program", "client", "device"};

template <size_t N>
std::string nameOf(const std::array<const char*, N>& names, std::int64_t code) {
    return code >= 0 && static_cast<size_t>(code) < N ? names[static_cast<size_t>(code)] : "unknown";
}

std::string keyText(const std::string& blob) {
    Uuid uuid{};
    if (blob.size() != uuid.size()) return {};
    std::memcpy(uuid.data(), blob.data(), uuid.size());
    return formatUuid(uuid);
}

}  // namespace

void setChangeSource(sqlite::Database& db, ChangeSource source) {
    db.prepared("UPDATE change_source SET source = ? WHERE id = 1")->bind(1, static_cast<std::int64_t>(source)).run();
}

ChangePage readChanges(sqlite::Database& db, std::int64_t since, std::int64_t limit, std::int64_t upTo) {
    sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);
    if (since > 0 && since < db.queryInteger("SELECT floor FROM change_source WHERE id = 1")) {
        throw DataStoreError::invalidData("Cursor too old; list again");
    }
    ChangePage page{.cursor = since};
    auto query = db.prepared("SELECT n, kind, key, deleted, source FROM change_log WHERE n > ? AND n <= ? ORDER BY n LIMIT ?");
    query->bind(1, since).bind(2, upTo).bind(3, limit + 1);
    while (query->step()) {
        if (static_cast<std::int64_t>(page.changes.size()) == limit) {
            page.more = true;
            break;
        }
        page.cursor = query->integer(0);
        page.changes.push_back({page.cursor, nameOf(kKindNames, query->integer(1)), keyText(query->blob(2)),
                                query->integer(3) != 0, nameOf(kSourceNames, query->integer(4))});
    }
    return page;
}

std::int64_t newestChangeIn(sqlite::Database& db) {
    return db.queryInteger("SELECT ifnull(max(n), 0) FROM change_log");
}

bool takeProgramChanges(sqlite::Database& db, const std::function<void(const char*, const std::string&)>& each) {
    const std::int64_t stamped = db.queryInteger("SELECT stamped FROM change_source WHERE id = 1");
    std::int64_t last = stamped;
    {
        auto query = db.prepared("SELECT n, kind, key FROM change_log WHERE n > ? AND source = 0 ORDER BY n");
        query->bind(1, stamped);
        while (query->step()) {
            last = query->integer(0);
            const std::int64_t kind = query->integer(1);
            if (kind >= 0 && static_cast<size_t>(kind) < kKindNames.size()) each(kKindNames[kind], query->blob(2));
        }
    }
    // Past everything logged so far: the daemon's own entries after the mark need no stamp here.
    db.prepared("UPDATE change_source SET stamped = (SELECT ifnull(max(n), 0) FROM change_log) WHERE id = 1")->run();
    return last != stamped;
}

}  // namespace norv
