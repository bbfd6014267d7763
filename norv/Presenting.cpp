/*
 * Turns the daemon's answer lines into output, exit statuses or CliFailure, and fetches the text
 * of records for the subcommands that write them. A single answer goes through answerOf, which
 * throws on an error, or printRaw, which prints the line before decoding it. For batches,
 * problemOf returns the error as text, so the caller can carry on with the next answer.
 */
#include "Presenting.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"

#include <simdjson.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace norv::cli {

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

Response answerOf(const std::string& line) {
    auto response = decodeResponse(line);
    if (!response) throw CliFailure(kDaemonError, "the daemon's answer could not be read: " + line);
    if (response->error) throw CliFailure(kDaemonError, *response->error);
    return *response;
}

int printRaw(const std::string& line) {
    printLine(line);
    auto response = decodeResponse(line);
    if (response && response->error) {
        fmt::print(stderr, "norv: {}\n", *response->error);
        return kDaemonError;
    }
    return kSuccess;
}

std::optional<std::string> problemOf(const std::optional<Response>& response) {
    if (!response) return "unreadable answer";
    if (response->error) return *response->error;
    if (response->result && response->result->ok == false) return "Not found";
    return std::nullopt;
}

std::string readSource(const std::string& source) {
    if (source == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::ifstream file(source, std::ios::binary);
    if (!file) throw CliFailure(kUsageError, "cannot read " + source);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string recordsText(const std::string& source) {
    // Leading whitespace is skipped before the test, so ` {"a":1}` is still taken as JSON. A file
    // whose name starts with a brace or bracket needs a path in front, such as `./[x].json`.
    const auto first = source.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (source[first] == '{' || source[first] == '[')) return source;
    return readSource(source);
}

std::vector<Request::Params> keyParams(const std::vector<std::string>& keys) {
    std::vector<Request::Params> params;
    // Params keep the order of the keys, which lets callers name answer i by key i.
    for (const auto& key : keys) params.push_back({.uuid = key});
    return params;
}

std::string resultJson(const std::string& answerLine, const char* key) {
    simdjson::dom::parser parser;
    simdjson::dom::element result;
    // simdjson carries an error along the chain, so a line that does not parse, a missing result
    // and a missing key all end here. The parser owns the memory that `result` points into and has
    // to outlive it.
    if (parser.parse(answerLine).at_key("result").at_key(key).get(result)) return "null";
    return simdjson::minify(result);
}

}  // namespace norv::cli
