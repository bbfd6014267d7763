// norv: the command-line client of the NorvSync daemon. Reads its arguments with CLI11 and hands
// each subcommand to Commands; every failure ends in one line on standard error and the exit
// status that names its kind.

#include "CliFailure.hpp"
#include "Commands.hpp"

#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"
#include "NorvSyncLib/transport/LineClient.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>

namespace {

using namespace norv::cli;

// One instance lives in main. The options write into its fields by reference during the parse, and
// the callbacks and actions read them by reference afterwards, so it has to outlive both. Several
// subcommands share uuid, uuids, source and filters; that works because a run takes exactly one
// subcommand.
struct Arguments {
    std::string socketPath;
    double timeoutSeconds = 30;
    bool json = false;
    bool table = false;
    norv::Request::Params filters;
    std::string uuid;
    std::vector<std::string> uuids;
    std::string source;
    std::string method;
    std::string paramsJson;
    std::string exportFormat = "csv";
    ImportOptions import;
    WatchOptions watch;
    ReportOptions report;
    // Held apart from report.range.groupBy, so that leaving out --by keeps whatever default
    // groupBy starts with.
    std::vector<std::string> reportBy;
    std::vector<std::string> mappings;
    std::string delimiter;
    std::string dateFormat;
    // Two flags give three states: with neither set, parseCsvSettings leaves csv.decimalComma
    // alone and the file decides.
    bool decimalComma = false;
    bool decimalPoint = false;
};

// Turns the parsed options into what the run functions need, so main calls it after the parse. Its
// own failures are CliFailures with the usage status, thrown inside main's try block before an
// action starts.
Context contextOf(const Arguments& arguments) {
    Context context;
    context.socketGiven = !arguments.socketPath.empty();
    try {
        // The environment is consulted just when no socket was named, so a failure there cannot
        // stop a run that brings its own --socket. An empty --socket counts as not given.
        context.socketPath = context.socketGiven ? arguments.socketPath : norv::DataPaths::fromEnvironment().socketPath;
    } catch (const std::exception& error) {
        throw CliFailure(kUsageError, std::string(error.what()) + " (name the socket with --socket)");
    }
    // Written as !(x > 0) rather than x <= 0 because both comparisons are false for NaN, and this
    // form refuses it. Infinity passes the first test, but the cast below could not turn it into
    // whole milliseconds.
    if (!(arguments.timeoutSeconds > 0) || !std::isfinite(arguments.timeoutSeconds)) {
        throw CliFailure(kUsageError, "--timeout must be a positive number of seconds");
    }
    // Rounding up keeps a tiny positive timeout from becoming zero: 0.0004 seconds is 0.4 ms and
    // becomes 1 ms.
    context.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(arguments.timeoutSeconds * 1000)));
    // --table wins when both flags are given; with neither, a terminal gets tables and a pipe or
    // file gets JSON.
    context.human = arguments.table || (!arguments.json && ::isatty(STDOUT_FILENO));
    return context;
}

// Shared by list and export, so both select records with the same options. The fields are bound by
// reference and filled during the parse, so the caller's filters must still exist then.
void addListFilters(CLI::App* command, norv::Request::Params& filters) {
    command->add_option("--from", filters.from, "first day, YYYY-MM-DD");
    command->add_option("--to", filters.to, "last day, YYYY-MM-DD");
    command->add_option("--search", filters.search, "text to find in the bank text, description, category...");
    command->add_option("--category", filters.category, "only this category");
    command->add_option("--account", filters.account, "only this account");
    command->add_option("--limit", filters.limit, "at most this many");
    command->add_option("--offset", filters.offset, "skip this many first");
}

// What is not given is found from the file.
void parseCsvSettings(Arguments& arguments) {
    // Called from the import callback, after the options are stored. It moves what was given into
    // import.csv and leaves the other settings untouched; a contradiction ends the parse with a
    // CliFailure that main catches.
    auto& csv = arguments.import.csv;
    // Both spellings become a real tab before the length check, which would otherwise refuse the
    // word tab and the two characters backslash and t.
    if (arguments.delimiter == "tab" || arguments.delimiter == "\\t") arguments.delimiter = "\t";
    // The size is in bytes, so a character that takes several bytes in UTF-8 is refused as well.
    if (arguments.delimiter.size() > 1) throw CliFailure(kUsageError, "--delimiter must be one character (or tab)");
    if (!arguments.delimiter.empty()) csv.delimiter = arguments.delimiter[0];
    if (!arguments.dateFormat.empty()) csv.dateFormat = arguments.dateFormat;
    if (arguments.decimalComma && arguments.decimalPoint) {
        throw CliFailure(kUsageError, "--decimal-comma and --decimal-point contradict each other");
    }
    // Set when either flag is given: --decimal-point stores false, which differs from leaving the
    // setting alone.
    if (arguments.decimalComma || arguments.decimalPoint) csv.decimalComma = arguments.decimalComma;
    for (const auto& mapping : arguments.mappings) {
        // The first equals sign divides the mapping, so a header may contain more of them: raw=a=b
        // maps raw to the header a=b.
        const auto equals = mapping.find('=');
        // Without an equals sign the position is npos; the minimum then makes the key the whole
        // text, and the next test refuses it.
        const std::string key = mapping.substr(0, std::min(equals, mapping.size()));
        if (equals == std::string::npos || (!norv::transactionFieldNamed(key) && key != "debit" && key != "credit")) {
            throw CliFailure(kUsageError, "--map takes FIELD=HEADER with a record field, debit or credit: " + mapping);
        }
        csv.headerOf[key] = mapping.substr(equals + 1);
    }
}

// Each subcommand's callback records what to run once every argument has been read.
using Action = std::function<int(const Context&)>;

// The callbacks outlive this function, but what they capture are references to main's Arguments
// and Action. A local variable captured the same way would be gone by the time they run.
void addRecordCommands(CLI::App& app, Arguments& a, Action& action) {
    auto* list = app.add_subcommand("list", "List transactions, newest first");
    addListFilters(list, a.filters);
    // Two stages: the outer lambda runs inside the parse and stores the inner one, which main
    // calls later, when a Context can be built.
    list->callback([&] { action = [&](const Context& c) { return runList(c, a.filters); }; });

    auto* get = app.add_subcommand("get", "Show one transaction");
    get->add_option("UUID", a.uuid, "the transaction's uuid")->required();
    get->callback([&] { action = [&](const Context& c) { return runGet(c, a.uuid); }; });

    auto* upsert = app.add_subcommand("upsert", "Add or replace transactions");
    upsert->add_option("RECORD", a.source, "a JSON object, a file of JSON lines or an array, or - for standard input")
        ->required();
    upsert->callback([&] { action = [&](const Context& c) { return runUpsert(c, a.source); }; });

    auto* remove = app.add_subcommand("delete", "Delete transactions");
    remove->add_option("UUID", a.uuids, "the uuids to delete")->required();
    remove->callback([&] { action = [&](const Context& c) { return runDelete(c, a.uuids); }; });

    auto* stats = app.add_subcommand("stats", "Totals, categories, accounts and the range of dates");
    // runStats needs nothing but the Context, so the function itself serves as the action.
    stats->callback([&] { action = runStats; });

    auto* report = app.add_subcommand("report", "Spending and income per month, category or account, with charts");
    // The delimiter splits one argument into several values, so month,category arrives as two
    // entries, and the check is applied to each entry rather than to the joined text.
    report->add_option("--by", a.reportBy, "month, category or account; one or two (default: month)")
        ->delimiter(',')
        ->check(CLI::IsMember({"month", "category", "account"}));
    report->add_option("--from", a.report.range.from, "first day, YYYY-MM-DD");
    report->add_option("--to", a.report.range.to, "last day, YYYY-MM-DD");
    report->add_flag("--csv", a.report.csv, "CSV rather than JSON when not on a terminal");
    report->callback([&] {
        if (!a.reportBy.empty()) a.report.range.groupBy = a.reportBy;
        action = [&](const Context& c) { return runReport(c, a.report); };
    });
}

void addSessionCommands(CLI::App& app, Arguments& a, Action& action) {
    auto* sessions = app.add_subcommand("sessions", "Categorisation sessions");
    // A bare "norv sessions" is refused by the parse. Without this it would succeed with no action
    // stored, and main would call an empty function.
    sessions->require_subcommand(1);
    sessions->add_subcommand("list", "List sessions")->callback([&] { action = runSessionsList; });
    auto* get = sessions->add_subcommand("get", "Show one session and its steps");
    get->add_option("ID", a.uuid, "the session's id")->required();
    get->callback([&] { action = [&](const Context& c) { return runSessionsGet(c, a.uuid); }; });
    auto* upsert = sessions->add_subcommand("upsert", "Add or replace sessions");
    upsert->add_option("SESSION", a.source, "a JSON object, a file of JSON lines, or - for standard input")->required();
    upsert->callback([&] { action = [&](const Context& c) { return runSessionsUpsert(c, a.source); }; });
    auto* remove = sessions->add_subcommand("delete", "Delete sessions");
    remove->add_option("ID", a.uuids, "the ids to delete")->required();
    remove->callback([&] { action = [&](const Context& c) { return runSessionsDelete(c, a.uuids); }; });
}

void addFileCommands(CLI::App& app, Arguments& a, Action& action) {
    auto* import = app.add_subcommand("import", "Import a bank export (CSV, OFX, QFX, QIF, camt.053) or records (JSON lines or an array)");
    import->add_option("FILE", a.import.path, "the file, or - for standard input")->required();
    import->add_option("--format", a.import.format, "csv, json, qif, ofx (also QFX) or camt (default: found from the content)")
        ->check(CLI::IsMember({"csv", "json", "qif", "ofx", "camt"}));
    import->add_option("--map", a.mappings, "FIELD=HEADER: the CSV column for a record field, debit or credit (repeatable)");
    import->add_option("--date-format", a.dateFormat, "strptime format of the dates (default: found from the file)");
    import->add_option("--delimiter", a.delimiter, "CSV field delimiter, or tab (default: found from the file)");
    import->add_option("--account", a.import.csv.account, "the account of rows that name none");
    import->add_flag("--decimal-comma", a.decimalComma, "amounts are written 1.234,56 (default: found from the file)");
    import->add_flag("--decimal-point", a.decimalPoint, "amounts are written 1,234.56 (default: found from the file)");
    import->add_flag("--skip-bad-rows", a.import.skipBadRows, "report bad rows and import the others");
    import->add_flag("--dry-run", a.import.dryRun, "print what was found and the first records as they would be stored; write nothing");
    import->callback([&] {
        // Done in the callback rather than in the action, so contradictory flags are reported
        // before a socket is looked for or the file is opened.
        parseCsvSettings(a);
        action = [&](const Context& c) { return runImport(c, a.import); };
    });

    auto* exporting = app.add_subcommand("export", "Write transactions to standard output");
    exporting->add_option("--format", a.exportFormat, "csv or ndjson")->capture_default_str()->check(CLI::IsMember({"csv", "ndjson"}));
    addListFilters(exporting, a.filters);
    exporting->callback([&] { action = [&](const Context& c) { return runExport(c, a.exportFormat, a.filters); }; });
}

void addOtherCommands(CLI::App& app, Arguments& a, Action& action) {
    app.add_subcommand("ping", "Check that the daemon answers")->callback([&] { action = runPing; });
    app.add_subcommand("status", "Is a daemon serving this user, its pid, its files and statistics")
        ->callback([&] { action = runStatus; });
    auto* watch = app.add_subcommand("watch", "Print every event line as it arrives, until interrupted");
    watch->add_flag("--changes", a.watch.changes, "subscribe to the change log: every change as it is committed");
    watch->add_option("--since", a.watch.since, "with --changes: start after this cursor (no gap after a restart)");
    watch->callback([&] { action = [&](const Context& c) { return runWatch(c, a.watch); }; });
    auto* changes = app.add_subcommand("changes", "What changed after a cursor: each record's newest change, in order");
    // Uses the shared filters, but binds just since and limit; the other filter options are not
    // offered here.
    changes->add_option("--since", a.filters.since, "the cursor of an earlier read (default 0: every record)");
    changes->add_option("--limit", a.filters.limit, "at most this many (default 1000, at most 10000)");
    changes->callback([&] { action = [&](const Context& c) { return runChanges(c, a.filters); }; });
    app.add_subcommand("conflicts", "Values that a change from another device overwrote here (last 30 days)")
        ->callback([&] { action = runConflicts; });
    auto* backup = app.add_subcommand("backup", "Write a copy of the store while the daemon serves (owner-only)");
    backup->add_option("FILE", a.source, "the copy to write; nothing may be there yet")->required();
    backup->callback([&] { action = [&](const Context& c) { return runBackup(c, a.source); }; });
    auto* restore = app.add_subcommand("restore", "Put a backup in place of the store (stop the daemon first)");
    restore->add_option("FILE", a.source, "a copy written by norv backup")->required();
    restore->callback([&] { action = [&](const Context& c) { return runRestore(c, a.source); }; });
    auto* call = app.add_subcommand("call", "Send any request; print the answer line as it stands");
    call->add_option("METHOD", a.method, "e.g. stats, sessions.list")->required();
    call->add_option("PARAMS", a.paramsJson, "the params, one JSON object");
    call->callback([&] { action = [&](const Context& c) { return runCall(c, a.method, a.paramsJson); }; });
}

// There is no default label, so a compiler that checks switches over enums can point out a new
// kind. badRequest leaves the switch and shares the final return.
ExitStatus statusOf(norv::ClientFailure::Kind kind) {
    switch (kind) {
        case norv::ClientFailure::Kind::noDaemon: return kNoDaemon;
        case norv::ClientFailure::Kind::timedOut: return kTimedOut;
        case norv::ClientFailure::Kind::badRequest: break;
    }
    return kUsageError;
}

// Standard output is flushed first, so that lines already printed come before the error when both
// streams go to the same place. The status is handed back for main to return.
int failed(const char* text, ExitStatus status) {
    std::fflush(stdout);
    fmt::print(stderr, "norv: {}\n", text);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Without TZ, glibc looks at /etc/localtime again for every time it converts (two calls into
    // the file system per imported row); naming the same zone file makes that once.
    if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
    CLI::App app{"norv: talk to the NorvSync daemon of this user"};
    app.set_version_flag("--version", "norv " NORVSYNC_VERSION);
    // Exactly one subcommand must be named. Since their callbacks are what fill action, this also
    // ensures that action is not empty after a parse that succeeds.
    app.require_subcommand(1);
    // Lets global options follow the subcommand, as in "norv list --json". Subcommands copy this
    // setting from their parent when they are created, so it has to come before the add functions.
    app.fallthrough();
    Arguments arguments;
    app.add_option("--socket", arguments.socketPath, "the daemon's socket (default: the user's data directory)");
    app.add_option("--timeout", arguments.timeoutSeconds, "seconds to wait for connecting and for each answer")->capture_default_str();
    app.add_flag("--json", arguments.json, "print the daemon's JSON lines, also on a terminal");
    app.add_flag("--table", arguments.table, "print tables and summaries, also into a pipe");
    Action action;
    addRecordCommands(app, arguments, action);
    addSessionCommands(app, arguments, action);
    addFileCommands(app, arguments, action);
    addOtherCommands(app, arguments, action);
    try {
        app.parse(argc, argv);
        // contextOf reads the parsed fields, so it cannot run earlier. The action's result is the
        // exit status.
        return action(contextOf(arguments));
    } catch (const CLI::ParseError& error) {
        // --help and --version also leave the parse as exceptions; exit prints their text and
        // returns 0. CLI11's other codes are folded into the one usage status, so scripts do not
        // depend on its numbering.
        return app.exit(error) == 0 ? kSuccess : kUsageError;
    } catch (const CliFailure& failure) {
        return failed(failure.what(), failure.status);
    } catch (const norv::ClientFailure& failure) {
        // The client reports what kind of trouble it met, and statusOf turns that into the status,
        // so a missing daemon and a slow one can be told apart.
        return failed(failure.what(), statusOf(failure.kind));
    } catch (const norv::ImportError& error) {
        return failed(error.what(), kUsageError);
    }
}
