#include "NorvSyncLib/store/Schema.hpp"

#include "NorvSyncLib/store/MirrorSchemaSteps.hpp"
#include "NorvSyncLib/store/SchemaSql.hpp"
#include "NorvSyncLib/store/SchemaSteps.hpp"

namespace norv {
namespace {

// The migration chain: a file of an older version takes every step of a later version, in order.
struct SchemaStep {
    std::int64_t version;
    const char* const& sql;  // SchemaSteps.hpp
    void (*before)(sqlite::Database&) = nullptr;  // run just before the step's SQL
};

constexpr SchemaStep kChain[] = {
    {10000, kCreateSchema},       {10100, kCreateStatistics},   {10200, kKeepStatistics},
    {10300, kCreateMirror},       {10400, kCoalesceOutbox},     {10500, kCreateChangeLog},
    {10600, kCreateReportSums},   {10700, kCreateKeptMembers},  {10800, kCreateMemberStamps},
    {10900, kCreateStepRecords},  {11000, kCreateSearchIndex},  {11100, kStampsInRows, addStampColumns},
    {11200, kIndexSearchTails},   {11300, kLivesCountedAndTombstonesKeptAside, addLifeAndAsideColumns},
};
static_assert(std::size(kChain) > 0 && kChain[std::size(kChain) - 1].version == kSchemaVersion,
              "the chain ends at the version this code writes");

}  // namespace

const char* const kUnevenAmounts = "NOT " WHOLE_CENTS("");

std::string schemaVersionText(std::int64_t version) {
    return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
           std::to_string(version % 100);
}

void prepareSchema(sqlite::Database& db) {
    // Reading the header first turns a file that is not a database into a clear error here.
    const std::int64_t version = db.queryInteger("PRAGMA user_version");
    if (version > kSchemaVersion) {
        throw std::runtime_error("the store file has schema version " + schemaVersionText(version) +
                                 ", newer than the " + schemaVersionText(kSchemaVersion) + " this program reads");
    }
    db.execute("PRAGMA journal_mode = WAL");
    // FULL: a commit is on disk before the client hears "ok", even across a power loss.
    db.execute("PRAGMA synchronous = FULL");
    db.execute("PRAGMA foreign_keys = ON");
    db.execute("PRAGMA busy_timeout = 5000");
    // The writer keeps the pages it touches: an update of a random row then reads few pages from
    // the file. A checkpoint copies each page the log holds once, however often it was written
    // since the last one: at 10,000 pages (about 40 MiB of log) random updates wrote an eighth
    // fewer bytes each than at 4,000 and ran a fifth faster; 16,000 gained little more. A log that
    // grew past 64 MiB while a reader held it is cut back to that size once it starts again.
    db.execute("PRAGMA cache_size = -32768");
    db.execute("PRAGMA wal_autocheckpoint = " + std::to_string(kLogCheckpointPages));
    db.execute("PRAGMA journal_size_limit = 67108864");
    // Each write runs in a savepoint, whose statement journal copies every page the write touches:
    // in memory that is a copy, on a temporary file it was two system calls a page.
    db.execute("PRAGMA temp_store = MEMORY");
    if (version == kSchemaVersion) return;

    sqlite::ScopedTransaction creating(db, sqlite::ScopedTransaction::Kind::write);
    const std::int64_t found = db.queryInteger("PRAGMA user_version");  // again: another process may have been first
    for (const auto& step : kChain) {
        if (found >= step.version) continue;
        if (step.before) step.before(db);
        db.execute(step.sql);
    }
    db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    creating.commit();
}

}  // namespace norv
