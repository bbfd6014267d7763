/*
 * Converts keys and instants between their column and model forms, and finds a row by its key.
 */
#include "NorvSyncLib/store/Rows.hpp"

#include <algorithm>
#include <cstring>

namespace norv::rows {

std::string uuidBlob(const Uuid& uuid) { return std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size()); }

Uuid uuidFrom(const std::string& blob) {
    Uuid uuid{};
    // A shorter blob leaves the remaining bytes zero; a longer one is cut to the key's size.
    std::memcpy(uuid.data(), blob.data(), std::min(blob.size(), uuid.size()));
    return uuid;
}

std::optional<Uuid> optionalUuidFrom(const sqlite::Statement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return uuidFrom(row.blob(column));
}

std::optional<std::int64_t> findRow(sqlite::Database& db, const char* table, const Uuid& uuid) {
    // A table name cannot be bound, so it is joined in. The uuid index is not unique; the order
    // picks the lowest pk.
    auto query = db.prepared(std::string("SELECT pk FROM ") + table + " WHERE uuid = ? ORDER BY pk LIMIT 1");
    query->bind(1, uuidBlob(uuid));
    if (!query->step()) return std::nullopt;
    return query->integer(0);
}

std::int64_t micros(TimePoint instant) { return instant.time_since_epoch().count(); }

TimePoint instantFrom(std::int64_t micros) { return TimePoint(std::chrono::microseconds(micros)); }

}  // namespace norv::rows
