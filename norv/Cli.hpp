#pragma once
// The shape of `norv`: what every subcommand is given (the context: the socket, the timeout, and
// whether a person reads the output), the arguments all subcommands read into, and one function
// per family of subcommands that adds its subcommands, their arguments and what they run. Each
// family lives in a file of its own: records, sessions, files (import and export), copies of the
// store (backup and restore), and the daemon itself (ping, status, watch, changes, conflicts, call).

#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/import/CsvRecords.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/transport/LineClient.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace norv::cli {

struct Context {
    std::string socketPath;
    bool socketGiven = false;  // --socket: the data directory's other files are not known
    std::chrono::milliseconds timeout{30000};
    bool human = false;  // tables and summaries rather than the daemon's lines

    LineClient connect() const;
    // The data directory's files: those beside the socket when it was named.
    DataPaths dataPaths() const;
};

struct ImportOptions {
    std::string path;            // "-" for standard input
    std::string format;          // "csv" or "json"; empty: from the file name
    CsvOptions csv;
    bool skipBadRows = false;
    bool dryRun = false;
};

struct WatchOptions {
    bool changes = false;               // subscribe to the change log
    std::optional<std::int64_t> since;  // and start after this cursor
};

struct ReportOptions {
    Request::Params range;  // from, to and groupBy
    bool csv = false;       // CSV rather than the daemon's JSON line when not on a terminal
};

// Every argument of every subcommand; a subcommand reads only its own.
struct Arguments {
    std::string socketPath;
    double timeoutSeconds = 30;
    bool json = false;
    bool table = false;
    Request::Params filters;
    std::string uuid;
    std::vector<std::string> uuids;
    std::string source;
    std::string method;
    std::string paramsJson;
    std::string exportFormat = "csv";
    ImportOptions import;
    WatchOptions watch;
    ReportOptions report;
    std::vector<std::string> reportBy;
    std::vector<std::string> mappings;
    std::string delimiter;
    std::string dateFormat;
    bool decimalComma = false;
    bool decimalPoint = false;
};

// What the subcommand given runs once every argument has been read: its exit status, or it throws
// CliFailure. Each subcommand's callback sets it.
using Action = std::function<int(const Context&)>;

// list, get, upsert, delete, stats, report.
void addRecordCommands(CLI::App& app, Arguments& arguments, Action& action);
// sessions list, get, upsert, delete.
void addSessionCommands(CLI::App& app, Arguments& arguments, Action& action);
// import, export.
void addFileCommands(CLI::App& app, Arguments& arguments, Action& action);
// backup, restore.
void addCopyCommands(CLI::App& app, Arguments& arguments, Action& action);
// ping, status, watch, changes, conflicts; and call, any request as it stands.
void addDaemonCommands(CLI::App& app, Arguments& arguments, Action& action);
void addCallCommand(CLI::App& app, Arguments& arguments, Action& action);

// The listing filters --from, --to, --search, --category, --account, --limit, --offset.
void addListFilters(CLI::App* command, Request::Params& filters);

}  // namespace norv::cli
