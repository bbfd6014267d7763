/*
 * Carries JSON members that a record's field table does not name from one body to another.
 * Extraction parses the body and collects those members as comma-separated text without braces,
 * the form withMembers splices into another object.
 */
#include "NorvSyncLib/protocol/UnknownMembers.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/RecordFields.hpp"

#include <simdjson.h>

namespace norv {
namespace {

template <class Record>
bool isKnown(std::string_view key) {
    bool known = false;
    forEachField<Record>([&](const auto& field) { known = known || field.key == key; });
    return known;
}

template <class Record>
std::string unknownMembers(std::string_view body) {
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // One test covers both malformed JSON and a valid value that is not an object.
    if (parser.parse(body.data(), body.size()).get(object) != simdjson::SUCCESS) return {};
    std::string members;
    for (const auto field : object) {
        if (isKnown<Record>(field.key)) continue;
        if (!members.empty()) members += ',';
        // The parser hands out keys unescaped, so they are encoded again.
        members += encodeText(std::string(field.key));
        members += ':';
        members += simdjson::minify(field.value);
    }
    return members;
}

}  // namespace

std::string unknownTransactionMembers(std::string_view body) { return unknownMembers<TransactionDTO>(body); }
std::string unknownSessionMembers(std::string_view body) { return unknownMembers<SessionDTO>(body); }
std::string unknownStepMembers(std::string_view body) { return unknownMembers<SessionStepDTO>(body); }

std::string withMembers(std::string body, const std::string& members) {
    const auto close = body.find_last_of('}');
    if (members.empty() || close == std::string::npos) return body;
    // Decides whether a comma is needed: `{"b":2}` with `"a":1` becomes `{"b":2,"a":1}`, while `{
    // }` becomes `{ "a":1}`. Keys are not compared, so `members` must not repeat one.
    const auto before = body.find_last_not_of(" \t\r\n", close - 1);
    const bool empty = before == std::string::npos || body[before] == '{';
    body.insert(close, (empty ? "" : ",") + members);
    return body;
}

}  // namespace norv
