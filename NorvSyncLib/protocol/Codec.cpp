#include "NorvSyncLib/protocol/Codec.hpp"

#include "NorvSyncLib/protocol/FieldWriter.hpp"
#include "NorvSyncLib/protocol/MessageFields.hpp"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>
#include <cmath>
#include <tuple>
#include <type_traits>

namespace norv {

namespace {

// Writes one value through the thread's buffer and appends it to `out` (plus `suffix`) unless
// a double in it is not finite.
template <class Value>
bool appendWritten(std::string& out, const Value& value, std::string_view suffix) {
    thread_local OutputBuffer buffer;
    buffer.clear();
    FieldWriter writer(buffer);
    writer.write(value);
    const bool written = !writer.failed();
    if (written) {
        buffer.put(suffix);
        out.append(buffer.view());
    }
    buffer.trim();
    return written;
}

template <class Message>
bool appendMessageLine(std::string& out, const Message& message) {
    return appendWritten(out, message, "\n");
}

// ---- Reading

using simdjson::dom::element;

bool read(element json, std::string& out) {
    std::string_view text;
    if (json.get_string().get(text)) return false;
    // The view points into the parser's own memory, which the next parse overwrites, so the text
    // is copied.
    out.assign(text);
    return true;
}

bool read(element json, std::int64_t& out) {
    if (json.is_int64()) return !json.get_int64().get(out);
    double number;
    // An integer above the int64 range is unsigned to simdjson, neither int64 nor double, and is
    // refused here.
    if (!json.is_double() || json.get_double().get(number)) return false;
    // A whole number written with a fraction or exponent (2.0, 1e3) is still an integer.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0) || std::trunc(number) != number) {
        return false;
    }
    // The checks above make this cast defined: 2^63 itself is already out of range, and 2.5 fails
    // the trunc test.
    out = static_cast<std::int64_t>(number);
    return true;
}

// Whole numbers are taken too: 5 reads as 5.0.
bool read(element json, double& out) { return json.is_number() && !json.get_double().get(out); }

bool read(element json, bool& out) { return !json.get_bool().get(out); }

// Declared ahead because reading is mutually recursive: lists and fields read records, and records
// read their fields.
template <class Record, class = decltype(Schema<Record>::fields)>
bool read(element json, Record& out);

template <class T>
bool read(element json, std::vector<T>& out) {
    simdjson::dom::array array;
    if (json.get_array().get(array)) return false;
    out.clear();
    out.reserve(array.size());
    for (element item : array) {
        // Read in place, so a failure leaves a partly filled list; decodeValue then drops the
        // whole value. A null element fails here, unlike a null member, which counts as absent.
        if (!read(item, out.emplace_back())) return false;
    }
    return true;
}

// Reads the value of field I of a record; false when it has the wrong form.
template <class Record, size_t I>
bool readField(element value, Record& record) {
    const auto& field = std::get<I>(Schema<Record>::fields);
    auto& member = record.*field.member;
    if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
        // Assigned rather than emplace()d: clang cannot tell, inside Response, that a nested
        // struct with default member initialisers is default-constructible.
        member = typename std::decay_t<decltype(member)>::value_type{};
        // An optional member may be missing, but a value of the wrong type still fails the record.
        return read(value, *member);
    } else {
        return read(value, member);
    }
}

// A record's keys in field order, each with whether it is required and how to read it.
template <class Record>
struct FieldTable {
    // The function pointer lets a position found at run time reach a reader compiled for that
    // member's type.
    struct Entry {
        std::string_view key;
        bool required;
        bool (*read)(element, Record&);
    };
    static constexpr size_t size = std::tuple_size_v<std::decay_t<decltype(Schema<Record>::fields)>>;
    // read() keeps one bit per field in a 32-bit mask; a larger table needs a wider mask there.
    static_assert(size <= 32);

    template <size_t... I>
    static constexpr std::array<Entry, size> make(std::index_sequence<I...>) {
        return {Entry{std::get<I>(Schema<Record>::fields).key,
                      !IsOptional<std::decay_t<decltype(std::declval<Record&>().*(std::get<I>(Schema<Record>::fields).member))>>::value,
                      &readField<Record, I>}...};
    }
    static constexpr std::array<Entry, size> entries = make(std::make_index_sequence<size>{});

    // The field named `key`, looked for first where the previous key's field left off, since
    // writers usually keep one order; `size` when the record has no such key.
    static size_t find(std::string_view key, size_t from) {
        for (size_t k = 0; k < size; ++k) {
            // `from` may equal `size` after the last field, and the remainder wraps it to 0. With
            // 14 fields and from = 1, a key at position 5 is found on the fifth try, one at
            // position 0 on the last.
            const size_t i = (from + k) % size;
            const std::string_view candidate = entries[i].key;
            if (candidate.size() == key.size() && candidate[0] == key[0] && candidate == key) return i;
        }
        return size;
    }
};

// One pass over the object's members. Unknown keys are skipped; a repeated key keeps its first
// value; a null leaves the field without a value; then every required field must have one.
template <class Record, class>
bool read(element json, Record& out) {
    using Table = FieldTable<Record>;
    simdjson::dom::object object;
    if (json.get_object().get(object)) return false;
    std::uint32_t present = 0;
    size_t next = 0;
    for (auto [key, value] : object) {
        // find() looks at key[0], so an empty key must not reach it.
        if (key.empty()) continue;
        const size_t i = Table::find(key, next);
        if (i == Table::size) continue;
        next = i + 1;
        const std::uint32_t bit = std::uint32_t{1} << i;
        // A null does not set the bit, so a later value for the same key still counts:
        // {"id":null,"id":3} gives 3. A repeat after a real value is skipped without checking its
        // type.
        if ((present & bit) || value.is_null()) continue;
        present |= bit;
        if (!Table::entries[i].read(value, out)) return false;
    }
    for (size_t i = 0; i < Table::size; ++i) {
        // Checked after the pass, since keys may come in any order; a required field that was null
        // fails here as well.
        if (Table::entries[i].required && !(present & (std::uint32_t{1} << i))) return false;
    }
    return true;
}

// Lines up to this size reuse the thread's parser; a larger one gets its own, so that one huge
// line does not pin its memory for the life of the thread.
constexpr size_t kReusedParserCapacity = 1 << 20;

template <class Value>
std::optional<Value> decodeValue(std::string_view json) {
    // Elements stay valid only until their parser's next parse. Sharing one per thread works
    // because `value` holds copies by the time this function returns.
    thread_local simdjson::dom::parser reusedParser;
    std::optional<simdjson::dom::parser> ownParser;
    auto& parser = json.size() <= kReusedParserCapacity ? reusedParser : ownParser.emplace();
    element root;
    // simdjson wants padding after the text; this overload copies the input when needed, so
    // callers may pass any view. Text left over after the first JSON value is an error.
    if (parser.parse(json.data(), json.size()).get(root)) return std::nullopt;
    Value value;
    if (!read(root, value)) return std::nullopt;
    return value;
}

template <class Message>
std::optional<std::string> encodeMessageLine(const Message& message) {
    std::string out;
    if (!appendMessageLine(out, message)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line) { return decodeValue<Request>(line); }
std::optional<Response> decodeResponse(std::string_view line) { return decodeValue<Response>(line); }

bool appendLine(std::string& out, const Request& request) { return appendMessageLine(out, request); }
bool appendLine(std::string& out, const Response& response) { return appendMessageLine(out, response); }

void appendAnswerLine(std::string& out, const Response& response) {
    // The failed attempt added nothing, so the replacement starts where the answer's line would
    // have.
    if (!appendLine(out, response)) appendLine(out, Response::failure(response.id, "Response could not be encoded"));
}

std::optional<std::string> encodeLine(const Request& request) { return encodeMessageLine(request); }
std::optional<std::string> encodeLine(const Response& response) { return encodeMessageLine(response); }

void ListAnswerWriter::begin(std::string& out) {
    // ListAnswerReader searches for the text that follows the id, so the two must change together.
    out += "{\"id\":";
    out += std::to_string(id_);
    out += ",\"result\":{\"transactions\":[";
}

bool ListAnswerWriter::add(std::string& out, const TransactionDTO& record) {
    const size_t before = out.size();
    // The comma depends on count_, not on what `out` holds, so the caller may send and empty `out`
    // between records.
    if (count_ > 0) out += ',';
    if (!appendWritten(out, record, "")) {
        // Takes back the comma as well; count_ has not moved, so the next record is separated
        // correctly.
        out.resize(before);
        return false;
    }
    ++count_;
    return true;
}

void ListAnswerWriter::join(std::string& out, std::string_view records, std::int64_t count) {
    if (count == 0) return;
    if (count_ > 0) out += ',';
    out += records;
    count_ += count;
}

void ListAnswerWriter::end(std::string& out) {
    out += "],\"count\":";
    // Counts only the records that were added; after two, the line ends in ],"count":2}} and the
    // line feed.
    out += std::to_string(count_);
    out += "}}\n";
}

bool appendRecord(std::string& out, const TransactionDTO& record) { return appendWritten(out, record, ""); }
bool appendRecord(std::string& out, const SessionDTO& session) { return appendWritten(out, session, ""); }
bool appendRecord(std::string& out, const SessionStepDTO& step) { return appendWritten(out, step, ""); }

std::optional<TransactionDTO> decodeTransaction(std::string_view json) { return decodeValue<TransactionDTO>(json); }
std::optional<SessionDTO> decodeSession(std::string_view json) { return decodeValue<SessionDTO>(json); }
std::optional<SessionStepDTO> decodeStep(std::string_view json) { return decodeValue<SessionStepDTO>(json); }

std::string encodeText(const std::string& text) {
    std::string out;
    // The result can be ignored: only a double can fail, and a text holds none.
    appendWritten(out, text, "");
    return out;
}

std::string encodeNumber(double number) {
    std::string out;
    // On failure nothing was appended, which gives the empty string for a number that is not
    // finite.
    appendWritten(out, number, "");
    return out;
}

std::string encodeTextList(const std::vector<std::string>& texts) {
    std::string out;
    appendWritten(out, texts, "");
    return out;
}

std::optional<std::vector<std::string>> decodeTextList(std::string_view json) {
    return decodeValue<std::vector<std::string>>(json);
}

}  // namespace norv
