// norv: the command-line client of the NorvSync daemon. Reads its arguments with CLI11, each
// family of subcommands adding its own (Cli.hpp), and runs the one given; every failure ends in
// one line on standard error and the exit status that names its kind.

#include "Cli.hpp"
#include "CliFailure.hpp"

#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"
#include "NorvSyncLib/transport/LineClient.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace {

using namespace norv::cli;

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
    app.require_subcommand(1);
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
    addDaemonCommands(app, arguments, action);
    addCopyCommands(app, arguments, action);
    addCallCommand(app, arguments, action);
    try {
        app.parse(argc, argv);
        return action(contextOf(arguments));
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? kSuccess : kUsageError;
    } catch (const CliFailure& failure) {
        return failed(failure.what(), failure.status);
    } catch (const norv::ClientFailure& failure) {
        return failed(failure.what(), statusOf(failure.kind));
    } catch (const norv::ImportError& error) {
        return failed(error.what(), kUsageError);
    }
}
