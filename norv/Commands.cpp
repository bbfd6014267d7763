/*
 * Carries out the subcommands: a run function builds its parameters, opens a connection with
 * Context::connect and hands the daemon's raw answer lines to shared printers. present handles a
 * single answer and presentAll a batch; both choose by Context::human between the untouched line
 * and text for a person, and both turn a daemon error into status 1. For upsert, import and call,
 * unusable input ends the run before a connection is opened. Restore uses no connection: it works
 * on the store's files while holding the instance lock.
 */
#include "Commands.hpp"

#include "CliFailure.hpp"
#include "ProgressLine.hpp"
#include "ReportChart.hpp"
#include "Tables.hpp"

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/daemon/InstanceLock.hpp"
#include "NorvSyncLib/import/ImportFormats.hpp"
#include "NorvSyncLib/import/Importer.hpp"
#include "NorvSyncLib/import/JsonRecords.hpp"
#include "NorvSyncLib/protocol/ListAnswerReader.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/StoreBackup.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace norv::cli {
namespace {

// Writes by length rather than as a C string or a format, so a zero byte or a percent sign in an
// answer comes out unchanged. The line feed is added here because answer lines are handled without
// one.
void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// The decoded answer; a daemon error becomes CliFailure (its text on standard error, status 1).
Response answerOf(const std::string& line) {
    // An unreadable line and an error answer both leave by exception, so a caller that gets a
    // Response back knows it carries no error.
    auto response = decodeResponse(line);
    if (!response) throw CliFailure(kDaemonError, "the daemon's answer could not be read: " + line);
    if (response->error) throw CliFailure(kDaemonError, *response->error);
    return *response;
}

// Piped: the daemon's line as it stands (an error also goes to standard error, status 1).
// On a terminal: `show` prints the answer.
int printRaw(const std::string& line) {
    // The line goes out before it is decoded, so a script reading standard output gets the answer
    // even when the status is 1. A line that does not decode is passed on too, with status 0.
    printLine(line);
    auto response = decodeResponse(line);
    if (response && response->error) {
        fmt::print(stderr, "norv: {}\n", *response->error);
        return kDaemonError;
    }
    return kSuccess;
}

// The common ending for a single request. `show` runs only for a person and only after answerOf
// has ruled out an error, so the lambdas given here do not check for one.
template <class Show>
int present(const Context& context, const std::string& line, Show show) {
    if (!context.human) return printRaw(line);
    show(answerOf(line));
    return kSuccess;
}

std::string readSource(const std::string& source) {
    // The empty braces make the end-of-stream iterator, so standard input is read until it closes.
    if (source == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::ifstream file(source, std::ios::binary);
    if (!file) throw CliFailure(kUsageError, "cannot read " + source);
    // An empty file inserts nothing and sets the failure flag on `content`, but str() still gives
    // the empty string, so the caller decides what no input means.
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// An argument that is a JSON object is the records themselves; anything else names a file.
std::string recordsText(const std::string& source) {
    // Leading white space is skipped before the test, so an indented object still counts as inline
    // text. A file whose name starts with a brace can be reached as ./{name, because its first
    // character is then a dot. A lone "-" falls through to readSource and means standard input.
    const auto first = source.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (source[first] == '{' || source[first] == '[')) return source;
    return readSource(source);
}

// A delete of something that is not there answers {"ok":false}: for a person that is a failure.
std::optional<std::string> problemOf(const std::optional<Response>& response) {
    if (!response) return "unreadable answer";
    if (response->error) return *response->error;
    // Tested last, so an error text takes precedence over the plain "Not found". An answer with
    // neither a result nor an error counts as a success.
    if (response->result && response->result->ok == false) return "Not found";
    return std::nullopt;
}

// Many answers: each line piped; on a terminal one line each (`describe` of request i), with
// errors on standard error. Status 1 when any failed.
template <class Describe>
int presentAll(const Context& context, const std::vector<std::string>& answers, Describe describe) {
    // A failure does not end the loop, and the status stays 1 once set. With three deletes of
    // which the second is not found, a pipe gets all three lines, standard error gets one message,
    // and the status is 1.
    int status = kSuccess;
    for (size_t i = 0; i < answers.size(); ++i) {
        auto response = decodeResponse(answers[i]);
        // `answers` must be in request order, because describe(i) names the i-th request without
        // looking at the answer's id.
        const std::optional<std::string> problem = problemOf(response);
        if (problem) status = kDaemonError;
        if (!context.human) printLine(answers[i]);
        if (problem) {
            fmt::print(stderr, "norv: {}: {}\n", describe(i), *problem);
        } else if (context.human) {
            fmt::print("{}: ok\n", describe(i));
        }
    }
    return status;
}

// Session ids travel in the `uuid` parameter as well, so this serves both delete commands.
std::vector<Request::Params> keyParams(const std::vector<std::string>& keys) {
    std::vector<Request::Params> params;
    for (const auto& key : keys) params.push_back({.uuid = key});
    return params;
}

// The object under result.KEY of an answer line, as JSON; null when there is none.
std::string resultJson(const std::string& answerLine, const char* key) {
    // Errors carry through the chained lookups and surface in get(), so an unparsable line, an
    // error answer and a missing key all end as "null". The found element lives in the parser's
    // memory and has to be turned into text before the parser goes.
    simdjson::dom::parser parser;
    simdjson::dom::element result;
    if (parser.parse(answerLine).at_key("result").at_key(key).get(result)) return "null";
    return simdjson::minify(result);
}

// "2 min ago", from a timestamp the daemon gave.
std::string agoText(const std::string& timestamp) {
    auto instant = parseTimestamp(timestamp);
    // A timestamp that does not parse is shown as it came rather than dropped.
    if (!instant) return timestamp;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *instant).count();
    // A timestamp slightly in the future, as when two clocks differ, gives a negative count and is
    // shown as 0 s.
    if (seconds < 60) return std::to_string(std::max<std::int64_t>(seconds, 0)) + " s ago";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
    // Hours run up to 47, so the day count starts at 2 and the plural "days" fits every value: 150
    // seconds gives "2 min ago", 172800 gives "2 days ago".
    if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h ago";
    return std::to_string(seconds / 86400) + " days ago";
}

// One of three outcomes: never verified, verified and in step, or verified with a number of
// repairs. An absent inStep is treated as not in step.
std::string verificationLine(const Response::MirrorPayload& mirror) {
    if (!mirror.verified) return "not verified against the server yet";
    std::string line = "verified " + agoText(*mirror.verified);
    if (mirror.inStep.value_or(false)) return line + ", in step";
    return line + ", repaired " + std::to_string(mirror.repaired.value_or(0));
}

void printMirror(const Response::MirrorPayload& mirror) {
    // Without a configured mirror the other fields have nothing to describe, so a single line is
    // printed.
    if (!mirror.configured) {
        fmt::print("mirror       off\n");
        return;
    }
    fmt::print("mirror       {} (schema {}): {}, {} change(s) waiting\n", mirror.server.value_or("?"),
               mirror.schema.value_or("?"), mirror.connected.value_or(false) ? "connected" : "not connected",
               mirror.pending.value_or(0));
    fmt::print("             last push {}, last pull {}\n", mirror.lastPush.value_or("never"),
               mirror.lastPull.value_or("never"));
    if (mirror.lastError) fmt::print("             last error: {}\n", *mirror.lastError);
    if (mirror.waiting) fmt::print("             {}\n", *mirror.waiting);
    fmt::print("             {}\n", verificationLine(mirror));
    // value_or returns a copy, which the range loop keeps alive until it ends; an absent list
    // gives no lines.
    for (const auto& parked : mirror.parked.value_or(std::vector<std::string>{})) {
        fmt::print("             waiting: {}\n", parked);
    }
}

// The data directory's files: those beside the socket when it was named.
DataPaths dataPathsOf(const Context& context) {
    // The environment's paths describe the default instance, so they are used only when no socket
    // was named. A named one such as /run/a/n.sock leads to /run/a.
    if (!context.socketGiven) return DataPaths::fromEnvironment();
    const std::string parent = std::filesystem::path(context.socketPath).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current directory here.
    return DataPaths::inDirectory(parent.empty() ? "." : parent);
}

}  // namespace

// Each call opens a new connection; `timeout` is taken from the context at that moment.
LineClient Context::connect() const { return LineClient(socketPath, timeout); }

int runPing(const Context& context) {
    LineClient link = context.connect();
    // The clock starts after connecting, so the figure covers the request and its answer only. A
    // steady clock keeps it from jumping when the system time is set.
    const auto began = std::chrono::steady_clock::now();
    const std::string line = link.call("ping");
    const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    return present(context, line, [&](const Response&) {
        fmt::print("NorvSync answers at {} ({:.2f} ms)\n", context.socketPath, millis);
    });
}

int runStatus(const Context& context) {
    const DataPaths paths = dataPathsOf(context);
    const std::string& dataDirectory = paths.dataDirectory;
    LineClient link = context.connect();
    // Both requests are answered before anything is printed, so "running" is reported only once a
    // daemon has replied on this socket.
    const std::string statsLine = link.call("stats");
    const std::string mirrorLine = link.call("mirror.status");
    // The process id comes from the instance lock and not from the daemon, so it can be missing
    // while the daemon answers; it is then printed as null, or left out for a person.
    const auto pid = InstanceLock::holder(paths);
    // With --socket the store's path is left empty, which prints as null in JSON and drops the
    // line on a terminal.
    const std::string store = context.socketGiven ? "" : paths.storePath;
    if (!context.human) {
        // Doubled braces are literal braces to fmt. Texts pass through encodeText for quoting,
        // while the process id and the two resultJson parts are JSON already and go in as they
        // are.
        printLine(fmt::format(
            "{{\"running\":true,\"pid\":{},\"socket\":{},\"dataDirectory\":{},\"store\":{},\"stats\":{},\"mirror\":{}}}",
            pid ? std::to_string(*pid) : "null", encodeText(context.socketPath), encodeText(dataDirectory),
            store.empty() ? "null" : encodeText(store), resultJson(statsLine, "stats"), resultJson(mirrorLine, "mirror")));
        return kSuccess;
    }
    fmt::print("NorvSync is running{}\n", pid ? fmt::format(" (pid {})", *pid) : "");
    fmt::print("socket       {}\ndata         {}\n", context.socketPath, dataDirectory);
    if (!store.empty()) fmt::print("store        {}\n", store);
    auto answer = answerOf(statsLine);
    if (answer.result && answer.result->stats) printStats(stdout, *answer.result->stats);
    // A daemon from before the mirror answers that it has no such method: nothing is shown.
    if (auto mirror = answerOf(mirrorLine); mirror.result && mirror.result->mirror) printMirror(*mirror.result->mirror);
    return kSuccess;
}

int runList(const Context& context, const Request::Params& filters) {
    LineClient link = context.connect();
    return present(context, link.call("list", filters), [](const Response& answer) {
        const auto& result = *answer.result;
        // The count is handed over separately from the rows, so the table can state a total that
        // differs from the number of rows it shows.
        printTransactionTable(stdout, result.transactions.value_or(std::vector<TransactionDTO>{}), result.count.value_or(0));
    });
}

int runGet(const Context& context, const std::string& uuid) {
    LineClient link = context.connect();
    return present(context, link.call("get", Request::Params{.uuid = uuid}), [](const Response& answer) {
        // The record arrives in the same list field that a listing uses, so an absent or empty
        // list prints nothing.
        for (const auto& record : answer.result->transactions.value_or(std::vector<TransactionDTO>{})) {
            printTransaction(stdout, record);
        }
    });
}

int runUpsert(const Context& context, const std::string& source) {
    ImportFile file = readJsonRecords(recordsText(source));
    for (const auto& bad : file.badRows) fmt::print(stderr, "norv: record {}: {}\n", bad.line, bad.reason);
    // One bad record stops the whole batch before connecting, after all of them have been
    // reported, so a partly valid input writes nothing.
    if (!file.badRows.empty()) return kUsageError;
    if (file.records.empty()) throw CliFailure(kUsageError, "no records to write");
    std::vector<Request::Params> requests;
    // The record is copied and not moved, because its uuid is read again below to label each
    // answer. That uuid may have been derived during reading, so the output is where a person
    // learns it.
    for (auto& imported : file.records) requests.push_back({.transaction = imported.record});
    LineClient link = context.connect();
    const auto answers = link.callAll("upsert", requests);
    return presentAll(context, answers, [&](size_t i) { return file.records[i].record.uuid; });
}

int runDelete(const Context& context, const std::vector<std::string>& uuids) {
    LineClient link = context.connect();
    return presentAll(context, link.callAll("delete", keyParams(uuids)), [&](size_t i) { return uuids[i]; });
}

int runStats(const Context& context) {
    LineClient link = context.connect();
    return present(context, link.call("stats"), [](const Response& answer) {
        if (answer.result->stats) printStats(stdout, *answer.result->stats);
    });
}

int runReport(const Context& context, const ReportOptions& options) {
    LineClient link = context.connect();
    const std::string line = link.call("report", options.range);
    const auto rowsOf = [](const Response& answer) { return answer.result->report.value_or(std::vector<ReportRowDTO>{}); };
    // Asked-for CSV takes precedence over both other forms, on a terminal too. answerOf throws on
    // a daemon error before a row is printed, so the error text does not end up in the CSV.
    if (options.csv) {
        printReportCsv(stdout, rowsOf(answerOf(line)));
        return kSuccess;
    }
    return present(context, line, [&](const Response& answer) {
        printReportChart(stdout, rowsOf(answer), chartStyleOf(STDOUT_FILENO));
    });
}

int runSessionsList(const Context& context) {
    LineClient link = context.connect();
    return present(context, link.call("sessions.list"), [](const Response& answer) {
        printSessionTable(stdout, answer.result->sessions.value_or(std::vector<SessionDTO>{}));
    });
}

int runSessionsGet(const Context& context, const std::string& id) {
    LineClient link = context.connect();
    return present(context, link.call("sessions.get", Request::Params{.uuid = id}), [](const Response& answer) {
        if (answer.result->session) printSession(stdout, *answer.result->session);
    });
}

int runSessionsUpsert(const Context& context, const std::string& source) {
    std::vector<Request::Params> requests;
    std::vector<std::string> ids;
    for (auto& session : readJsonSessions(recordsText(source))) {
        // The id is copied first because the next line moves the session away; presentAll needs
        // the ids to label the answers.
        ids.push_back(session.id);
        requests.push_back({.session = std::move(session)});
    }
    if (requests.empty()) throw CliFailure(kUsageError, "no sessions to write");
    LineClient link = context.connect();
    return presentAll(context, link.callAll("sessions.upsert", requests), [&](size_t i) { return ids[i]; });
}

int runSessionsDelete(const Context& context, const std::vector<std::string>& ids) {
    LineClient link = context.connect();
    return presentAll(context, link.callAll("sessions.delete", keyParams(ids)), [&](size_t i) { return ids[i]; });
}

int runChanges(const Context& context, const Request::Params& range) {
    LineClient link = context.connect();
    return present(context, link.call("changes", range), [](const Response& answer) {
        printChangeTable(stdout, answer.result->changes.value_or(std::vector<ChangeDTO>{}),
                         answer.result->cursor.value_or(0), answer.result->more.value_or(false));
    });
}

int runConflicts(const Context& context) {
    LineClient link = context.connect();
    return present(context, link.call("mirror.conflicts"), [](const Response& answer) {
        printConflictTable(stdout, answer.result->conflicts.value_or(std::vector<ConflictDTO>{}));
    });
}

int runWatch(const Context& context, const WatchOptions& options) {
    LineClient link = context.connect();
    if (options.changes) {
        // The subscription's own answer is consumed here by call(), so the loop below does not
        // meet it as an event.
        const Response answer = answerOf(link.call("changes.subscribe", Request::Params{.since = options.since}));
        // These notes go to standard error, leaving standard output to the events.
        if (context.human) fmt::print(stderr, "From change {}:\n", answer.result->cursor.value_or(0));
    }
    if (context.human) fmt::print(stderr, "Watching {} (Ctrl-C to stop)\n", context.socketPath);
    // There is no way out by return: the loop ends when nextLine throws or the process is stopped.
    while (true) {
        const std::string line = link.nextLine(std::nullopt);
        // Only a person watching changes gets tables. In the other cases the line is not decoded
        // and takes the else branch as it came, as do events of other kinds.
        auto event = context.human && options.changes ? decodeResponse(line) : std::nullopt;
        if (event && event->event == "changes") {
            if (event->resync) fmt::print("(fell behind: list again; going on from change {})\n", event->cursor.value_or(0));
            if (event->changes) printChangeTable(stdout, *event->changes, event->cursor.value_or(0), false);
        } else {
            printLine(line);
        }
        // Output to a pipe or file is held in a buffer until it fills; flushing after each event
        // lets a reader see it at once.
        std::fflush(stdout);
    }
}

namespace {

// Units are steps of 1024 and the smallest is KB: 512 bytes gives "0.5 KB", and 1048576 bytes is
// the first size shown in MB, as "1.0 MB".
std::string sizeText(std::int64_t bytes) {
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
}

std::string copyText(std::int64_t transactions, std::int64_t sessions) {
    return fmt::format("{} transaction{} and {} session{}", transactions, transactions == 1 ? "" : "s", sessions,
                       sessions == 1 ? "" : "s");
}

}  // namespace

int runBackup(const Context& context, const std::string& file) {
    // A store of a million records takes seconds to copy: the answer is waited for longer.
    LineClient link(context.socketPath, std::max<std::chrono::milliseconds>(context.timeout, std::chrono::minutes(10)));
    Request::Params params;
    // The path is made absolute here because the daemon opens it from its own working directory.
    // From /data/work, ../copy.db becomes /data/copy.db; the dots are resolved in the text alone,
    // without following links.
    params.path = std::filesystem::absolute(file).lexically_normal().string();
    return present(context, link.call("backup", params), [](const Response& answer) {
        const auto& copy = *answer.result->backup;
        fmt::print("Backed up {} to {} ({})\n", copyText(copy.transactions, copy.sessions), copy.path, sizeText(copy.bytes));
    });
}

int runRestore(const Context& context, const std::string& file) {
    const DataPaths paths = dataPathsOf(context);
    // Declared outside the try block so that the lock is held until the function returns, across
    // the swap and the messages. The optional allows its construction to happen inside the block,
    // where a failure is caught.
    std::optional<InstanceLock> lock;
    try {
        createPrivateDirectories(paths.dataDirectory);  // a first restore on a new machine
        lock.emplace(paths);  // no daemon may start while the store is swapped
    } catch (const std::exception& error) {
        throw CliFailure(kDaemonError, std::string(error.what()) + "; stop it (systemctl --user stop norvsync) and restore again");
    }
    StoreCopySummary restored;
    try {
        // Runs only with the lock held. The separate try block gives a copy that cannot be
        // restored status 2, where a failure to get the lock gives status 1.
        restored = restoreStore(std::filesystem::absolute(file).lexically_normal().string(), paths.storePath);
    } catch (const std::exception& error) {
        throw CliFailure(kUsageError, error.what());
    }
    if (!context.human) {
        printLine(fmt::format("{{\"restored\":{},\"store\":{},\"transactions\":{},\"sessions\":{},\"replaced\":{}}}",
                              encodeText(restored.path), encodeText(paths.storePath), restored.transactions,
                              restored.sessions, encodeText(replacedPath(paths.storePath))));
        return kSuccess;
    }
    fmt::print("Restored {} from {}\n", copyText(restored.transactions, restored.sessions), restored.path);
    fmt::print("The store it replaced is kept as {}\n", replacedPath(paths.storePath));
    fmt::print("Start NorvSync again: systemctl --user start norvsync\n");
    return kSuccess;
}

int runCall(const Context& context, const std::string& method, const std::string& paramsJson) {
    std::string line = "{\"id\":1,\"method\":" + encodeText(method);
    if (!paramsJson.empty()) {
        simdjson::dom::parser parser;
        simdjson::dom::object params;
        // An array, a number or broken JSON fails here, so the daemon is not contacted for it.
        if (parser.parse(paramsJson).get(params)) throw CliFailure(kUsageError, "PARAMS is not one JSON object");
        // Requests are separated by line feeds, so parameters typed over several lines have to be
        // minified onto one. Method get with { "uuid": "x" } becomes
        // {"id":1,"method":"get","params":{"uuid":"x"}}.
        line += ",\"params\":" + simdjson::minify(params);
    }
    line += "}\n";
    LineClient link = context.connect();
    // The 1 must match the id written into the line above, since callLine uses it to pick out the
    // answer. The answer stays raw even on a terminal, because an arbitrary method has no table of
    // its own.
    return printRaw(link.callLine(line, 1));
}

namespace {

// Limits only the records shown; the counts in a dry run still cover the whole file.
constexpr size_t kDryRunRecords = 10;

// What was found and the first records as they would be stored; the bad rows on stderr.
void printBadRows(const std::string& path, const ImportFile& file) {
    for (const auto& bad : file.badRows) fmt::print(stderr, "norv: {}: line {}: {}\n", path, bad.line, bad.reason);
}

int printDryRun(const Context& context, const std::string& path, const ImportFile& file) {
    printBadRows(path, file);
    std::vector<TransactionDTO> first;
    for (size_t r = 0; r < std::min(file.records.size(), kDryRunRecords); ++r) first.push_back(file.records[r].record);
    if (context.human) {
        for (const auto& found : file.found) fmt::print("{}: {}\n", path, found);
        // The table receives at most ten rows together with the full count, so 250 records show
        // ten rows and a total of 250.
        printTransactionTable(stdout, first, static_cast<std::int64_t>(file.records.size()));
        fmt::print("{}: {} records, {} bad rows; nothing written (--dry-run)\n", path, file.records.size(), file.badRows.size());
        return kSuccess;
    }
    std::string found;
    // encodeText quotes each text, and the comma goes in front of all but the first, so an empty
    // list stays valid as [].
    for (const auto& line : file.found) found += (found.empty() ? "" : ",") + encodeText(line);
    std::string records;
    for (const auto& record : first) {
        if (!records.empty()) records += ',';
        appendRecord(records, record);
    }
    printLine(fmt::format("{{\"found\":[{}],\"records\":{},\"badRows\":{},\"first\":[{}]}}", found,
                          file.records.size(), file.badRows.size(), records));
    return kSuccess;
}

}  // namespace

int runImport(const Context& context, const ImportOptions& options) {
    const std::string content = readSource(options.path);
    // An unnamed format is worked out from the content, which also works for standard input, where
    // there is no file name.
    const std::string format = options.format.empty() ? importFormatOf(content) : options.format;
    ImportFile file;
    try {
        file = readImportFile(content, format, options.csv);
    } catch (const ImportError& error) {
        throw CliFailure(kUsageError, options.path + ": " + error.what());
    }
    // A dry run leaves before connecting, so it needs no daemon, and it returns success even when
    // there are bad rows.
    if (options.dryRun) return printDryRun(context, options.path, file);
    if (context.human) {
        for (const auto& found : file.found) fmt::print("{}: {}\n", options.path, found);
    }
    printBadRows(options.path, file);
    // Decided before connecting: bad rows either stop the import with nothing sent, or are left
    // out by request and counted as skipped.
    if (!file.badRows.empty() && !options.skipBadRows) {
        throw CliFailure(kUsageError, "nothing imported: the file has bad rows (--skip-bad-rows imports the others)");
    }
    LineClient link = context.connect();
    // Progress is drawn only on a terminal; the null stream keeps it out of a redirected error
    // log.
    ProgressLine progress(::isatty(STDERR_FILENO) ? stderr : nullptr);
    // Both callbacks capture locals by reference, so the observer must not be used after this
    // function returns.
    const ImportObserver observer{
        [&](const char* stage, size_t done, size_t total) { progress.update(stage, done, total); },
        [&](size_t line, const std::string& reason) { fmt::print(stderr, "norv: {}: line {}: {}\n", options.path, line, reason); }};
    const ImportSummary summary = sendRecords(link, file.records, observer);
    // Cleared before the summary so that the two do not share a line on the screen.
    progress.clear();
    if (context.human) {
        fmt::print("{}: {} added, {} updated, {} unchanged, {} skipped{}\n", options.path, summary.added,
                   summary.updated, summary.unchanged, file.badRows.size(),
                   summary.failed ? fmt::format(", {} refused by the daemon", summary.failed) : "");
    } else {
        printLine(fmt::format("{{\"added\":{},\"updated\":{},\"unchanged\":{},\"skipped\":{},\"failed\":{}}}",
                              summary.added, summary.updated, summary.unchanged, file.badRows.size(), summary.failed));
    }
    // Refused records make the status 1 although the accepted ones stay written; skipped bad rows
    // do not affect it.
    return summary.failed ? kDaemonError : kSuccess;
}

// One listing, written out record by record as it arrives: linear, consistent, and small in
// memory whatever the store holds.
int runExport(const Context& context, const std::string& format, const Request::Params& filters) {
    LineClient link = context.connect();
    const bool csv = format == "csv";
    // The CSV header waits in the buffer with the first rows. If the daemon answers an error
    // before the buffer fills, the exception below leaves standard output empty.
    std::string out = csv ? csvHeader() : std::string();
    const auto write = [&](TransactionDTO record) {
        if (csv) {
            appendCsvRow(out, record);
        } else {
            appendRecord(out, record);
            out += '\n';
        }
        // Records gather until the buffer reaches 1 MiB and are then written in one go, which
        // saves a call per record and bounds the memory used.
        if (out.size() < (1 << 20)) return;
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    };
    const std::int64_t id = link.queue("list", filters);
    Response answer;
    do {
        // Each incoming line gets a fresh reader, so nothing parsed from an event carries over
        // into the listing.
        ListAnswerReader reader(write);
        link.nextLineInPieces([&](std::string_view piece) { reader.feed(piece); });
        answer = reader.finish();
    } while (answer.id != id);  // an event line on the way
    if (answer.error) throw CliFailure(kDaemonError, *answer.error);
    // Writes what is left below the 1 MiB mark; for a small store this is the whole export.
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Output is buffered, so a full disk may show only at the flush; its result therefore decides
    // the status.
    return std::fflush(stdout) == 0 ? kSuccess : kUsageError;
}

}  // namespace norv::cli
