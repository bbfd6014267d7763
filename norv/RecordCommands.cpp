// norv's subcommands of transactions: list, get, upsert, delete, stats and report.

#include "Cli.hpp"
#include "Presenting.hpp"
#include "ReportChart.hpp"
#include "Tables.hpp"

#include "NorvSyncLib/import/JsonRecords.hpp"

#include <CLI/CLI.hpp>
#include <unistd.h>

namespace norv::cli {
namespace {

int runList(const Context& context, const Request::Params& filters) {
    LineClient link = context.connect();
    return present(context, link.call("list", filters), [](const Response& answer) {
        const auto& result = *answer.result;
        // The closing count is the number the answer gives, not the number of rows printed, and
        // falls back to 0 when the answer has none.
        printTransactionTable(stdout, result.transactions.value_or(std::vector<TransactionDTO>{}), result.count.value_or(0));
    });
}

int runGet(const Context& context, const std::string& uuid) {
    LineClient link = context.connect();
    return present(context, link.call("get", Request::Params{.uuid = uuid}), [](const Response& answer) {
        // value_or makes a temporary vector, which the range-for keeps alive for the whole loop.
        // An answer without transactions prints nothing.
        for (const auto& record : answer.result->transactions.value_or(std::vector<TransactionDTO>{})) {
            printTransaction(stdout, record);
        }
    });
}

// Reads and checks the whole input before connecting. If one record in ten is bad, the bad one is
// reported and none of the ten is sent.
int runUpsert(const Context& context, const std::string& source) {
    ImportFile file = readJsonRecords(recordsText(source));
    for (const auto& bad : file.badRows) fmt::print(stderr, "norv: record {}: {}\n", bad.line, bad.reason);
    if (!file.badRows.empty()) return kUsageError;
    if (file.records.empty()) throw CliFailure(kUsageError, "no records to write");
    std::vector<Request::Params> requests;
    // Copied rather than moved, because the lambda below still reads each record's uuid after the
    // answers have arrived.
    for (auto& imported : file.records) requests.push_back({.transaction = imported.record});
    LineClient link = context.connect();
    const auto answers = link.callAll("upsert", requests);
    // presentAll passes the index of an answer, so answers have to stand in the order of the
    // requests: answers[2] is reported under the uuid of records[2].
    return presentAll(context, answers, [&](size_t i) { return file.records[i].record.uuid; });
}

int runDelete(const Context& context, const std::vector<std::string>& uuids) {
    LineClient link = context.connect();
    // Index i names both the answer and the uuid it was asked for, since keyParams makes one
    // request per uuid in the same order.
    return presentAll(context, link.callAll("delete", keyParams(uuids)), [&](size_t i) { return uuids[i]; });
}

int runStats(const Context& context) {
    LineClient link = context.connect();
    return present(context, link.call("stats"), [](const Response& answer) {
        if (answer.result->stats) printStats(stdout, *answer.result->stats);
    });
}

// A table with bar charts on a terminal; the daemon's line, or CSV, otherwise.
int runReport(const Context& context, const ReportOptions& options) {
    LineClient link = context.connect();
    const std::string line = link.call("report", options.range);
    // Returns the rows by value; an answer without a report counts as one with no rows.
    const auto rowsOf = [](const Response& answer) { return answer.result->report.value_or(std::vector<ReportRowDTO>{}); };
    // Tested before present, so CSV is written whether or not context.human is set. A daemon error
    // then throws from answerOf, and no raw line is printed.
    if (options.csv) {
        printReportCsv(stdout, rowsOf(answerOf(line)));
        return kSuccess;
    }
    return present(context, line, [&](const Response& answer) {
        // The style is taken from standard output, the same stream the chart is drawn on.
        printReportChart(stdout, rowsOf(answer), chartStyleOf(STDOUT_FILENO));
    });
}

void addReport(CLI::App& app, Arguments& a, Action& action) {
    auto* report = app.add_subcommand("report", "Spending and income per month, category or account, with charts");
    // `--by month,category` is split at the comma into two values, and each is checked against the
    // three names.
    report->add_option("--by", a.reportBy, "month, category or account; one or two (default: month)")
        ->delimiter(',')
        ->check(CLI::IsMember({"month", "category", "account"}));
    report->add_option("--from", a.report.range.from, "first day, YYYY-MM-DD");
    report->add_option("--to", a.report.range.to, "last day, YYYY-MM-DD");
    report->add_flag("--csv", a.report.csv, "CSV rather than JSON when not on a terminal");
    report->callback([&] {
        // Without --by the range's groupBy is left as it was, so no empty list of groups
        // overwrites it.
        if (!a.reportBy.empty()) a.report.range.groupBy = a.reportBy;
        action = [&](const Context& c) { return runReport(c, a.report); };
    });
}

}  // namespace

// Binds each subcommand's options to fields of `a`. Parsing runs the callback of the subcommand
// given, which only stores a function in `action`; the daemon is contacted when the caller later
// invokes that with a Context. The lambdas refer to `a` and `action` themselves, so both have to
// outlive the parsing and `a` also the action's run.
void addRecordCommands(CLI::App& app, Arguments& a, Action& action) {
    auto* list = app.add_subcommand("list", "List transactions, newest first");
    addListFilters(list, a.filters);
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
    // runStats needs nothing from `a` and already has the signature of an action, so it is stored
    // without a lambda.
    stats->callback([&] { action = runStats; });

    addReport(app, a, action);
}

}  // namespace norv::cli
