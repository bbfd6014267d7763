// norv's subcommands of categorisation sessions: sessions list, get, upsert and delete.

#include "Cli.hpp"
#include "Presenting.hpp"
#include "Tables.hpp"

#include "NorvSyncLib/import/JsonRecords.hpp"

#include <CLI/CLI.hpp>

namespace norv::cli {
namespace {

int runSessionsList(const Context& context) {
    LineClient link = context.connect();
    // runSessionsList, like the other reads here, leaves the choice between the raw line and the
    // printed form to present; an answer without sessions is shown as an empty list.
    return present(context, link.call("sessions.list"), [](const Response& answer) {
        printSessionTable(stdout, answer.result->sessions.value_or(std::vector<SessionDTO>{}));
    });
}

int runSessionsGet(const Context& context, const std::string& id) {
    LineClient link = context.connect();
    return present(context, link.call("sessions.get", Request::Params{.uuid = id}), [](const Response& answer) {
        // A terminal shows nothing when the answer has no session.
        if (answer.result->session) printSession(stdout, *answer.result->session);
    });
}

// Builds all requests before connecting, so input without sessions fails before the daemon is
// contacted.
int runSessionsUpsert(const Context& context, const std::string& source) {
    std::vector<Request::Params> requests;
    std::vector<std::string> ids;
    for (auto& session : readJsonSessions(recordsText(source))) {
        // The id has to be copied before the next line moves the session away; `ids` stays in step
        // with `requests`, one entry each.
        ids.push_back(session.id);
        requests.push_back({.session = std::move(session)});
    }
    if (requests.empty()) throw CliFailure(kUsageError, "no sessions to write");
    LineClient link = context.connect();
    // Answer i is reported under ids[i], which relies on the answers coming back in request order.
    return presentAll(context, link.callAll("sessions.upsert", requests), [&](size_t i) { return ids[i]; });
}

int runSessionsDelete(const Context& context, const std::vector<std::string>& ids) {
    LineClient link = context.connect();
    // The ids travel in the params' uuid field, which keyParams fills for transactions and
    // sessions alike.
    return presentAll(context, link.callAll("sessions.delete", keyParams(ids)), [&](size_t i) { return ids[i]; });
}

}  // namespace

void addSessionCommands(CLI::App& app, Arguments& a, Action& action) {
    auto* sessions = app.add_subcommand("sessions", "Categorisation sessions");
    // Exactly one nested subcommand is needed, so a bare `norv sessions` is a parse error.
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

}  // namespace norv::cli
