#pragma once
// What each `norv` subcommand does, once its arguments are read. Each returns the exit status
// or throws CliFailure.

#include "NorvSyncLib/import/CsvRecords.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/transport/LineClient.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace norv::cli {

struct Context {
    std::string socketPath;
    bool socketGiven = false;  // --socket: the data directory's other files are not known
    std::chrono::milliseconds timeout{30000};
    bool human = false;  // tables and summaries rather than the daemon's lines

    LineClient connect() const;
};

struct ImportOptions {
    std::string path;            // "-" for standard input
    std::string format;          // "csv" or "json"; empty: from the file name
    CsvOptions csv;
    bool skipBadRows = false;
    bool dryRun = false;
};

int runPing(const Context& context);
int runStatus(const Context& context);
int runList(const Context& context, const Request::Params& filters);
int runGet(const Context& context, const std::string& uuid);
int runUpsert(const Context& context, const std::string& source);
int runDelete(const Context& context, const std::vector<std::string>& uuids);
int runStats(const Context& context);
int runSessionsList(const Context& context);
int runSessionsGet(const Context& context, const std::string& id);
int runSessionsUpsert(const Context& context, const std::string& source);
int runSessionsDelete(const Context& context, const std::vector<std::string>& ids);
struct WatchOptions {
    bool changes = false;               // subscribe to the change log
    std::optional<std::int64_t> since;  // and start after this cursor
};

int runWatch(const Context& context, const WatchOptions& options);

struct ReportOptions {
    Request::Params range;  // from, to and groupBy
    bool csv = false;       // CSV rather than the daemon's JSON line when not on a terminal
};

// A table with bar charts on a terminal; the daemon's line, or CSV, otherwise.
int runReport(const Context& context, const ReportOptions& options);
int runChanges(const Context& context, const Request::Params& range);
int runConflicts(const Context& context);
// A copy of the store written by the daemon while it serves.
int runBackup(const Context& context, const std::string& file);
// Puts a copy in place of the store; the daemon must be stopped.
int runRestore(const Context& context, const std::string& file);
int runCall(const Context& context, const std::string& method, const std::string& paramsJson);
int runImport(const Context& context, const ImportOptions& options);
int runExport(const Context& context, const std::string& format, const Request::Params& filters);

}  // namespace norv::cli
