// norv's subcommands of files: import (bank exports and records) and export.

#include "Cli.hpp"
#include "Presenting.hpp"
#include "ProgressLine.hpp"
#include "Tables.hpp"

#include "NorvSyncLib/import/Importer.hpp"
#include "NorvSyncLib/import/ImportFormats.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"
#include "NorvSyncLib/import/JsonRecords.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/ListAnswerReader.hpp"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>

namespace norv::cli {
namespace {

// Bounds the preview in both its forms, the table and the JSON line; the counts printed beside it
// cover the whole file.
constexpr size_t kDryRunRecords = 10;

// Goes to standard error, so that the summary or JSON line on standard output stays readable by a
// program.
void printBadRows(const std::string& path, const ImportFile& file) {
    for (const auto& bad : file.badRows) fmt::print(stderr, "norv: {}: line {}: {}\n", path, bad.line, bad.reason);
}

// What was found and the first records as they would be stored; the bad rows on stderr.
int printDryRun(const Context& context, const std::string& path, const ImportFile& file) {
    printBadRows(path, file);
    std::vector<TransactionDTO> first;
    // The smaller of the two sizes bounds the loop: a file of 3 records previews 3, one of 500
    // previews 10.
    for (size_t r = 0; r < std::min(file.records.size(), kDryRunRecords); ++r) first.push_back(file.records[r].record);
    if (context.human) {
        for (const auto& found : file.found) fmt::print("{}: {}\n", path, found);
        // The table receives the count of the whole file along with the few records it shows.
        printTransactionTable(stdout, first, static_cast<std::int64_t>(file.records.size()));
        fmt::print("{}: {} records, {} bad rows; nothing written (--dry-run)\n", path, file.records.size(), file.badRows.size());
        return kSuccess;
    }
    std::string found;
    // A comma goes before each entry but the first, so two findings become "a","b" and none leaves
    // the array empty.
    for (const auto& line : file.found) found += (found.empty() ? "" : ",") + encodeText(line);
    std::string records;
    for (const auto& record : first) {
        if (!records.empty()) records += ',';
        appendRecord(records, record);
    }
    // `found` and `records` are lists of finished JSON values, so they are placed between brackets
    // without further quoting.
    printLine(fmt::format("{{\"found\":[{}],\"records\":{},\"badRows\":{},\"first\":[{}]}}", found,
                          file.records.size(), file.badRows.size(), records));
    return kSuccess;
}

// "Skipped" counts rows that could not be read from the file, "failed" the records the daemon
// refused. A person sees the latter just when there are some; the JSON line has it even at 0.
void printSummary(const Context& context, const std::string& path, const ImportFile& file, const ImportSummary& summary) {
    if (context.human) {
        fmt::print("{}: {} added, {} updated, {} unchanged, {} skipped{}\n", path, summary.added, summary.updated,
                   summary.unchanged, file.badRows.size(),
                   summary.failed ? fmt::format(", {} refused by the daemon", summary.failed) : "");
    } else {
        printLine(fmt::format("{{\"added\":{},\"updated\":{},\"unchanged\":{},\"skipped\":{},\"failed\":{}}}",
                              summary.added, summary.updated, summary.unchanged, file.badRows.size(), summary.failed));
    }
}

// The file is read and judged in full before the daemon is contacted, so a file that cannot be
// used changes nothing in the store.
int runImport(const Context& context, const ImportOptions& options) {
    const std::string content = readSource(options.path);
    // The format is found from the content and not from the file's name, so standard input works
    // the same way.
    const std::string format = options.format.empty() ? importFormatOf(content) : options.format;
    ImportFile file;
    try {
        file = readImportFile(content, format, options.csv);
    } catch (const ImportError& error) {
        throw CliFailure(kUsageError, options.path + ": " + error.what());
    }
    // Returns ahead of the bad-row check and the connection: a dry run needs no daemon, and
    // succeeds even when it reports bad rows.
    if (options.dryRun) return printDryRun(context, options.path, file);
    if (context.human) {
        for (const auto& found : file.found) fmt::print("{}: {}\n", options.path, found);
    }
    printBadRows(options.path, file);
    // One bad row stops the whole import unless --skip-bad-rows is given. The rows have been
    // printed by now, so the user sees the reasons either way.
    if (!file.badRows.empty() && !options.skipBadRows) {
        throw CliFailure(kUsageError, "nothing imported: the file has bad rows (--skip-bad-rows imports the others)");
    }
    LineClient link = context.connect();
    // Progress is meant for a terminal; with standard error redirected, no stream is handed over.
    ProgressLine progress(::isatty(STDERR_FILENO) ? stderr : nullptr);
    // Both functions hold references to locals of this call, so the observer must not be kept
    // beyond it.
    const ImportObserver observer{
        [&](const char* stage, size_t done, size_t total) { progress.update(stage, done, total); },
        [&](size_t line, const std::string& reason) { fmt::print(stderr, "norv: {}: line {}: {}\n", options.path, line, reason); }};
    const ImportSummary summary = sendRecords(link, file.records, observer);
    // The progress line is removed before the summary is printed, since on a terminal both would
    // share a line.
    progress.clear();
    printSummary(context, options.path, file, summary);
    // A single refused record gives kDaemonError, though others of the same file may have been
    // stored.
    return summary.failed ? kDaemonError : kSuccess;
}

// One listing, written out record by record as it arrives: linear, consistent, and small in
// memory whatever the store holds.
int runExport(const Context& context, const std::string& format, const Request::Params& filters) {
    LineClient link = context.connect();
    const bool csv = format == "csv";
    std::string out = csv ? csvHeader() : std::string();
    // Takes one record at a time and gathers the text in `out`, which already holds the header for
    // CSV.
    const auto write = [&](TransactionDTO record) {
        if (csv) {
            appendCsvRow(out, record);
        } else {
            appendRecord(out, record);
            out += '\n';
        }
        // Output goes out in blocks of about 1 MiB (1 << 20 = 1048576 bytes), which bounds the
        // buffer to that plus the last record.
        if (out.size() < (1 << 20)) return;
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    };
    const std::int64_t id = link.queue("list", filters);
    Response answer;
    do {
        // Every line gets a fresh reader, because a line is an answer of its own and must not
        // inherit the state of the one before.
        ListAnswerReader reader(write);
        link.nextLineInPieces([&](std::string_view piece) { reader.feed(piece); });
        answer = reader.finish();
    } while (answer.id != id);  // an event line on the way
    // Checked before the last write: after an error the text still in `out`, such as a lone CSV
    // header, is not printed. Blocks already written stay written.
    if (answer.error) throw CliFailure(kDaemonError, *answer.error);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The flush brings out a failed write, such as on a full disk, while it can still change the
    // exit status.
    return std::fflush(stdout) == 0 ? kSuccess : kUsageError;
}

// What is not given is found from the file.
void parseCsvSettings(Arguments& arguments) {
    auto& csv = arguments.import.csv;
    // "\\t" is a backslash and a t, as typed in a shell. Both spellings become a real tab before
    // the length check, which would otherwise refuse them.
    if (arguments.delimiter == "tab" || arguments.delimiter == "\\t") arguments.delimiter = "\t";
    // The size is in bytes, so a character that UTF-8 writes in several bytes is refused too.
    if (arguments.delimiter.size() > 1) throw CliFailure(kUsageError, "--delimiter must be one character (or tab)");
    if (!arguments.delimiter.empty()) csv.delimiter = arguments.delimiter[0];
    if (!arguments.dateFormat.empty()) csv.dateFormat = arguments.dateFormat;
    if (arguments.decimalComma && arguments.decimalPoint) {
        throw CliFailure(kUsageError, "--decimal-comma and --decimal-point contradict each other");
    }
    // With neither flag the setting is left untouched, to be found from the file; --decimal-point
    // alone sets it to false.
    if (arguments.decimalComma || arguments.decimalPoint) csv.decimalComma = arguments.decimalComma;
    for (const auto& mapping : arguments.mappings) {
        const auto equals = mapping.find('=');
        // The split is at the first equals sign: "debit=Out=1" maps debit to the header "Out=1".
        // Without one, the whole text becomes the key and the test below refuses it.
        const std::string key = mapping.substr(0, std::min(equals, mapping.size()));
        if (equals == std::string::npos || (!transactionFieldNamed(key) && key != "debit" && key != "credit")) {
            throw CliFailure(kUsageError, "--map takes FIELD=HEADER with a record field, debit or credit: " + mapping);
        }
        // When a field is mapped twice, the later mapping replaces the earlier one.
        csv.headerOf[key] = mapping.substr(equals + 1);
    }
}

void addImport(CLI::App& app, Arguments& a, Action& action) {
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
        // Runs once the options have been read but still inside the parse, so a CliFailure thrown
        // here comes out of the parse call. It fills the CSV settings that the action reads later.
        parseCsvSettings(a);
        action = [&](const Context& c) { return runImport(c, a.import); };
    });
}

}  // namespace

void addFileCommands(CLI::App& app, Arguments& a, Action& action) {
    addImport(app, a, action);
    auto* exporting = app.add_subcommand("export", "Write transactions to standard output");
    // The check admits two names, which is why runExport() can treat whatever is not "csv" as
    // ndjson. The default shown in the help is the initial value of `exportFormat`.
    exporting->add_option("--format", a.exportFormat, "csv or ndjson")->capture_default_str()->check(CLI::IsMember({"csv", "ndjson"}));
    addListFilters(exporting, a.filters);
    exporting->callback([&] { action = [&](const Context& c) { return runExport(c, a.exportFormat, a.filters); }; });
}

}  // namespace norv::cli
