/*
 * Turns JSON text into import records or sessions. readJsonRecords takes an array or one object
 * per line and hands each piece to addJsonRecord, which decodes it, settles its uuid and files it
 * under records or badRows. One bad transaction therefore does not stop the others, whereas a bad
 * session or a broken array throws.
 */
#include "NorvSyncLib/import/JsonRecords.hpp"

#include "NorvSyncLib/import/CellText.hpp"
#include "NorvSyncLib/import/RecordIdentity.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <simdjson.h>

namespace norv {
namespace {

std::optional<TransactionDTO> transactionFromJson(std::string_view json) {
    if (auto record = decodeTransaction(json)) return record;
    // A record without a uuid is read with an empty one; its uuid is derived afterwards.
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // Only an object without a uuid key gets a second try; one that has the key failed to decode
    // for another reason.
    if (parser.parse(json.data(), json.size()).get(object) || object["uuid"].error() != simdjson::NO_SUCH_FIELD) {
        return std::nullopt;
    }
    std::string withUuid = "{\"uuid\":\"\"";
    // The parser hands keys out unescaped, so they are encoded again. {"amount":5} becomes
    // {"uuid":"","amount":5}, and decodeTransaction then judges the other fields as usual.
    for (auto [key, value] : object) withUuid += "," + encodeText(std::string(key)) + ":" + simdjson::minify(value);
    return decodeTransaction(withUuid + "}");
}

void addJsonRecord(ImportFile& file, size_t line, std::string_view json, DerivedUuids& uuids) {
    auto record = transactionFromJson(json);
    if (!record) {
        file.badRows.push_back({line, "not a transaction record (a field is missing or has the wrong type)"});
        return;
    }
    ImportRecord imported{line, std::move(*record), FieldSet().set()};
    if (imported.record.uuid.empty()) {
        imported.record.uuid = uuids.next(imported.record);
    } else if (auto uuid = parseUuid(imported.record.uuid)) {
        // Written in one form because planImport compares uuids as text: two spellings of one key
        // would otherwise pass for two records.
        imported.record.uuid = formatUuid(*uuid);
    } else {
        file.badRows.push_back({line, "uuid \"" + imported.record.uuid + "\" is not a UUID"});
        return;
    }
    file.records.push_back(std::move(imported));
}

}  // namespace

ImportFile readJsonRecords(const std::string& content) {
    ImportFile file;
    DerivedUuids uuids;
    const auto first = content.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && content[first] == '[') {
        simdjson::dom::parser parser;
        simdjson::dom::array array;
        if (parser.parse(content).get(array)) throw ImportError("the file is not a JSON array of records");
        size_t position = 0;
        // Positions start at 1. minify turns the element back into text, so that both layouts
        // share addJsonRecord.
        for (auto element : array) addJsonRecord(file, ++position, simdjson::minify(element), uuids);
        return file;
    }
    forEachJsonLine(content, [&](size_t line, std::string_view text) { addJsonRecord(file, line, text, uuids); });
    return file;
}

void forEachJsonLine(const std::string& content, const std::function<void(size_t, std::string_view)>& each) {
    size_t line = 0;
    for (size_t at = 0; at < content.size();) {
        const size_t end = std::min(content.find('\n', at), content.size());
        ++line;
        const std::string_view text(content.data() + at, end - at);
        if (!trimmed(text).empty()) each(line, text);
        at = end + 1;
    }
}

std::vector<SessionDTO> readJsonSessions(const std::string& content) {
    std::vector<SessionDTO> sessions;
    forEachJsonLine(content, [&](size_t line, std::string_view json) {
        auto session = decodeSession(json);
        if (!session) {
            throw ImportError("line " + std::to_string(line) + ": not a session (a field is missing or has the wrong type)");
        }
        sessions.push_back(std::move(*session));
    });
    return sessions;
}

}  // namespace norv
