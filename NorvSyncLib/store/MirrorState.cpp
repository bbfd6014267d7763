/*
 * Keeps the mirror's bookkeeping as text rows of one name-value table: numbers and stamps become
 * text on the way in and are parsed on the way out. The typed readers and writers all go through
 * mirrorStateValue and setMirrorStateValue, and a missing row gives nothing or a default, not an
 * error. The copy check compares the file's stored identity with its present one and renews the
 * device id when they differ.
 */
#include "NorvSyncLib/store/MirrorState.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace norv {

using sqlite::Database;

std::optional<std::string> mirrorStateValue(Database& db, const char* name) {
    auto query = db.prepared("SELECT value FROM mirror_state WHERE name = ?");
    query->bind(1, std::string_view(name));
    if (!query->step()) return std::nullopt;
    return query->text(0);
}

void setMirrorStateValue(Database& db, const char* name, const std::string& value) {
    db.prepared("INSERT INTO mirror_state (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = ?2")
        ->bind(1, std::string_view(name))
        .bind(2, value)
        .run();
}

std::string deviceIdOf(Database& db) { return mirrorStateValue(db, "device").value_or(""); }

std::optional<Stamp> savedClockOf(Database& db) {
    auto text = mirrorStateValue(db, "clock");
    // Text that does not parse gives nothing, the same as a clock never saved.
    return text ? Stamp::parse(*text) : std::nullopt;
}

void saveClock(Database& db, const Stamp& latest) { setMirrorStateValue(db, "clock", latest.text()); }

std::optional<ServerTime> savedServerTimeOf(Database& db) {
    auto offset = mirrorStateValue(db, "serverOffset");
    // The offset alone decides whether a measurement exists; the other two values fall back to ""
    // and 0.
    if (!offset) return std::nullopt;
    return ServerTime{std::atoll(offset->c_str()), mirrorStateValue(db, "serverOffsetLatest").value_or(""),
                      std::atoll(mirrorStateValue(db, "serverOffsetEntry").value_or("0").c_str())};
}

void saveServerTime(Database& db, const ServerTime& time) {
    setMirrorStateValue(db, "serverOffset", std::to_string(time.offset));
    setMirrorStateValue(db, "serverOffsetLatest", time.latest);
    setMirrorStateValue(db, "serverOffsetEntry", std::to_string(time.lastEntry));
}

void forgetMirror(Database& db) {
    db.execute("DELETE FROM mirror_outbox");
    db.execute("DELETE FROM mirror_parked WHERE direction = 'out'");
    // The device id, the clock and the copy's identity stay, so the file keeps its name and its
    // stamps go on from the latest.
    db.execute("DELETE FROM mirror_state WHERE name IN ('server', 'lastNumber')");
}

namespace {

std::string machineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream file(path);
        std::string id;
        if (file >> id && !id.empty()) return id;
    }
    return "unknown";
}

// Empty when the file cannot be looked at (then nothing is decided).
std::string copyIdentity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return machineId() + " " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino);
}

}  // namespace

bool takeNewDeviceIdIfCopied(Database& db, const std::string& path) {
    const std::string identity = copyIdentity(path);
    if (identity.empty() || sqlite3_db_readonly(db.handle(), "main") == 1) return false;
    const auto known = mirrorStateValue(db, "copy");
    // An absent value equals no identity, so a first run goes on to record one, keeps the device
    // id and returns false.
    if (known == identity) return false;
    sqlite::ScopedTransaction renewing(db, sqlite::ScopedTransaction::Kind::write);
    // A file from before this was kept is taken to be the original.
    const bool copied = known.has_value();
    if (copied) db.execute("UPDATE mirror_state SET value = lower(hex(randomblob(16))) WHERE name = 'device'");
    // Committed together with the new device id: were the identity saved alone, the next open
    // would find a match and keep the original's id.
    setMirrorStateValue(db, "copy", identity);
    renewing.commit();
    return copied;
}

}  // namespace norv
