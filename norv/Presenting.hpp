#pragma once
// How `norv` hands the daemon's answers on: piped (or with --json) each answer line as it
// stands, with an error also on standard error and status 1; on a terminal, what a `show` makes
// of the answer. Shared by every family of subcommands, with the reading of records given as an
// argument (a JSON object, a file, or standard input).

#include "Cli.hpp"
#include "CliFailure.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace norv::cli {

void printLine(const std::string& line);
// The decoded answer; a daemon error becomes CliFailure (its text on standard error, status 1).
Response answerOf(const std::string& line);
// The daemon's line as it stands (an error also goes to standard error, status 1).
int printRaw(const std::string& line);
// A delete of something that is not there answers {"ok":false}: for a person that is a failure.
std::optional<std::string> problemOf(const std::optional<Response>& response);

// Piped: printRaw. On a terminal: `show(answer)` prints the answer.
template <class Show>
int present(const Context& context, const std::string& line, Show show) {
    if (!context.human) return printRaw(line);
    show(answerOf(line));
    return kSuccess;
}

// Many answers: each line piped; on a terminal one line each (`describe(i)` of request i), with
// errors on standard error. Status 1 when any failed.
template <class Describe>
int presentAll(const Context& context, const std::vector<std::string>& answers, Describe describe) {
    int status = kSuccess;
    for (size_t i = 0; i < answers.size(); ++i) {
        const std::optional<std::string> problem = problemOf(decodeResponse(answers[i]));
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

// The whole of a file, or of standard input for "-"; CliFailure when it cannot be read.
std::string readSource(const std::string& source);
// An argument that is a JSON object (or array) is the records themselves; anything else names a file.
std::string recordsText(const std::string& source);
// One request's params per key.
std::vector<Request::Params> keyParams(const std::vector<std::string>& keys);
// The object under result.KEY of an answer line, as JSON; null when there is none.
std::string resultJson(const std::string& answerLine, const char* key);

}  // namespace norv::cli
