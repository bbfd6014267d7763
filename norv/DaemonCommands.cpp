// norv's subcommands of the daemon itself: ping, status, watch, changes, conflicts, and call (any
// request as it stands).

#include "Cli.hpp"
#include "Presenting.hpp"
#include "Tables.hpp"

#include "NorvSyncLib/daemon/InstanceLock.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <CLI/CLI.hpp>
#include <simdjson.h>

#include <algorithm>
#include <chrono>

namespace norv::cli {
namespace {

int runPing(const Context& context) {
    LineClient link = context.connect();
    // The clock starts once connect() has returned, so the time printed covers the request and its
    // answer, not connect() itself.
    const auto began = std::chrono::steady_clock::now();
    const std::string line = link.call("ping");
    const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    return present(context, line, [&](const Response&) {
        fmt::print("NorvSync answers at {} ({:.2f} ms)\n", context.socketPath, millis);
    });
}

// "2 min ago", from a timestamp the daemon gave.
std::string agoText(const std::string& timestamp) {
    auto instant = parseTimestamp(timestamp);
    // Text that does not parse as a timestamp is shown as it came, so the status still prints.
    if (!instant) return timestamp;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *instant).count();
    // A timestamp ahead of this machine's clock gives a negative age, which is shown as "0 s ago".
    if (seconds < 60) return std::to_string(std::max<std::int64_t>(seconds, 0)) + " s ago";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
    // Hours run up to two days, and the division rounds down: 5400 s is "1 h ago", 172799 s is "47
    // h ago" and 172800 s is "2 days ago".
    if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h ago";
    return std::to_string(seconds / 86400) + " days ago";
}

// Without a time of verification the other fields are not looked at. An unset `inStep` counts as
// not in step, and an unset `repaired` as 0.
std::string verificationLine(const Response::MirrorPayload& mirror) {
    if (!mirror.verified) return "not verified against the server yet";
    std::string line = "verified " + agoText(*mirror.verified);
    if (mirror.inStep.value_or(false)) return line + ", in step";
    return line + ", repaired " + std::to_string(mirror.repaired.value_or(0));
}

void printMirror(const Response::MirrorPayload& mirror) {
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
    if (mirror.clock) fmt::print("             {}\n", *mirror.clock);
    fmt::print("             {}\n", verificationLine(mirror));
    // value_or() returns a vector of its own, which the loop keeps alive until it ends; with no
    // parked list it is empty and nothing is printed.
    for (const auto& parked : mirror.parked.value_or(std::vector<std::string>{})) {
        fmt::print("             waiting: {}\n", parked);
    }
}

int runStatus(const Context& context) {
    const DataPaths paths = context.dataPaths();
    const std::string& dataDirectory = paths.dataDirectory;
    LineClient link = context.connect();
    // Both answers are fetched before the first line is printed, so a call that throws leaves no
    // half-written report on standard output.
    const std::string statsLine = link.call("stats");
    const std::string mirrorLine = link.call("mirror.status");
    const auto pid = InstanceLock::holder(paths);
    // With --socket the store's path would be a guess from the socket's directory, so it is left
    // blank: null in the JSON, and no store line for a person.
    const std::string store = context.socketGiven ? "" : paths.storePath;
    if (!context.human) {
        // Doubled braces print as single ones. The pid and both results go in unquoted because
        // they are JSON already; the paths pass through encodeText() to become JSON strings.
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
    // An answer without statistics merely leaves this section out; the exit status stays kSuccess.
    if (answer.result && answer.result->stats) printStats(stdout, *answer.result->stats);
    // A daemon from before the mirror answers that it has no such method: nothing is shown.
    if (auto mirror = answerOf(mirrorLine); mirror.result && mirror.result->mirror) printMirror(*mirror.result->mirror);
    return kSuccess;
}

// Notices for a person go to standard error, so standard output carries just the events and can be
// piped. The subscription is made before the loop, on the same connection that the loop then
// reads.
int runWatch(const Context& context, const WatchOptions& options) {
    LineClient link = context.connect();
    if (options.changes) {
        const Response answer = answerOf(link.call("changes.subscribe", Request::Params{.since = options.since}));
        if (context.human) fmt::print(stderr, "From change {}:\n", answer.result->cursor.value_or(0));
    }
    if (context.human) fmt::print(stderr, "Watching {} (Ctrl-C to stop)\n", context.socketPath);
    // There is no way out of this loop but an exception from a call inside it or a signal that
    // ends the process, hence no return after it.
    while (true) {
        // No deadline is passed here, unlike the context's timeout: a quiet stream is normal when
        // nothing changes.
        const std::string line = link.nextLine(std::nullopt);
        // Lines are decoded just when a person watches changes. In the other cases, and for a line
        // that does not decode or is another event, the raw line is printed below.
        auto event = context.human && options.changes ? decodeResponse(line) : std::nullopt;
        if (event && event->event == "changes") {
            // The two tests are independent: one event may carry both the resync notice and a list
            // of changes.
            if (event->resync) fmt::print("(fell behind: list again; going on from change {})\n", event->cursor.value_or(0));
            if (event->changes) printChangeTable(stdout, *event->changes, event->cursor.value_or(0), false);
        } else {
            printLine(line);
        }
        // Standard output to a pipe or file is buffered in blocks; without this flush a reader
        // would get events long after they arrived.
        std::fflush(stdout);
    }
}

int runChanges(const Context& context, const Request::Params& range) {
    LineClient link = context.connect();
    return present(context, link.call("changes", range), [](const Response& answer) {
        // Absent fields fall back to an empty list, cursor 0 and no further changes, so the table
        // code needs no optionals.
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

// Builds the request line by hand: method "stats" without params becomes {"id":1,"method":"stats"}
// and a line feed. The id must be the one given to callLine() below, which uses it to find the
// answer.
int runCall(const Context& context, const std::string& method, const std::string& paramsJson) {
    std::string line = "{\"id\":1,\"method\":" + encodeText(method);
    if (!paramsJson.empty()) {
        simdjson::dom::parser parser;
        simdjson::dom::object params;
        // get() reports an error both for text that is not JSON and for JSON of another kind, such
        // as [1]. This is checked before connecting, so a bad argument is reported even when no
        // daemon runs.
        if (parser.parse(paramsJson).get(params)) throw CliFailure(kUsageError, "PARAMS is not one JSON object");
        // minify() drops the white space between tokens. Params typed over several lines would
        // otherwise put a line feed inside the request and cut it in two.
        line += ",\"params\":" + simdjson::minify(params);
    }
    line += "}\n";
    LineClient link = context.connect();
    return printRaw(link.callLine(line, 1));
}

}  // namespace

// The callbacks run during parsing and do no work themselves: they store in `action` what is to
// run afterwards. The stored functions refer to `a`, so it must outlive the run as well as the
// parse.
void addDaemonCommands(CLI::App& app, Arguments& a, Action& action) {
    app.add_subcommand("ping", "Check that the daemon answers")->callback([&] { action = runPing; });
    app.add_subcommand("status", "Is a daemon serving this user, its pid, its files and statistics")
        ->callback([&] { action = runStatus; });
    auto* watch = app.add_subcommand("watch", "Print every event line as it arrives, until interrupted");
    watch->add_flag("--changes", a.watch.changes, "subscribe to the change log: every change as it is committed");
    watch->add_option("--since", a.watch.since, "with --changes: start after this cursor (no gap after a restart)");
    watch->callback([&] { action = [&](const Context& c) { return runWatch(c, a.watch); }; });
    auto* changes = app.add_subcommand("changes", "What changed after a cursor: each record's newest change, in order");
    // This cursor goes into the shared filters, whereas watch keeps its own in `a.watch`.
    changes->add_option("--since", a.filters.since, "the cursor of an earlier read (default 0: every record)");
    changes->add_option("--limit", a.filters.limit, "at most this many (default 1000, at most 10000)");
    changes->callback([&] { action = [&](const Context& c) { return runChanges(c, a.filters); }; });
    app.add_subcommand("conflicts", "Values that a change from another device overwrote here (last 30 days)")
        ->callback([&] { action = runConflicts; });
}

void addCallCommand(CLI::App& app, Arguments& a, Action& action) {
    auto* call = app.add_subcommand("call", "Send any request; print the answer line as it stands");
    call->add_option("METHOD", a.method, "e.g. stats, sessions.list")->required();
    call->add_option("PARAMS", a.paramsJson, "the params, one JSON object");
    // PARAMS may be left out; `paramsJson` then stays empty and runCall() sends no params member.
    call->callback([&] { action = [&](const Context& c) { return runCall(c, a.method, a.paramsJson); }; });
}

}  // namespace norv::cli
