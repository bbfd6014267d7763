#include "NorvSyncLib/protocol/Codec.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <tuple>
#include <type_traits>

namespace norv {
namespace {

// ---- One description per record: its JSON keys and members. Presence follows the member's
// type: std::optional members are optional, all others required.

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member};
}

template <class Record>
struct Schema;

template <>
struct Schema<TransactionDTO> {
    using R = TransactionDTO;
    static constexpr auto fields = std::make_tuple(
        field("uuid", &R::uuid), field("date", &R::date), field("raw", &R::raw), field("desc", &R::desc),
        field("amount", &R::amount), field("balance", &R::balance), field("account", &R::account),
        field("cat", &R::cat), field("sub", &R::sub), field("tags", &R::tags), field("type", &R::type),
        field("needsReview", &R::needsReview), field("importedAt", &R::importedAt),
        field("modifiedAt", &R::modifiedAt));
};

template <>
struct Schema<SessionStepDTO> {
    using R = SessionStepDTO;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("sessionId", &R::sessionId), field("parentStepId", &R::parentStepId),
        field("orderIndex", &R::orderIndex), field("kind", &R::kind), field("wizard", &R::wizard),
        field("title", &R::title), field("scopeJSON", &R::scopeJSON), field("clustersJSON", &R::clustersJSON),
        field("actionsJSON", &R::actionsJSON), field("groupingScopeHash", &R::groupingScopeHash),
        field("status", &R::status), field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
};

template <>
struct Schema<SessionDTO> {
    using R = SessionDTO;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("name", &R::name), field("status", &R::status),
        field("rootStepId", &R::rootStepId), field("currentStepId", &R::currentStepId), field("color", &R::color),
        field("icon", &R::icon), field("notes", &R::notes), field("createdAt", &R::createdAt),
        field("updatedAt", &R::updatedAt), field("steps", &R::steps));
};

template <>
struct Schema<Request::Params> {
    using R = Request::Params;
    static constexpr auto fields = std::make_tuple(
        field("from", &R::from), field("to", &R::to), field("search", &R::search), field("category", &R::category),
        field("account", &R::account), field("limit", &R::limit), field("offset", &R::offset),
        field("uuid", &R::uuid), field("transaction", &R::transaction), field("session", &R::session));
};

template <>
struct Schema<Request> {
    using R = Request;
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("method", &R::method), field("params", &R::params));
};

template <>
struct Schema<Response::DateRangeDTO> {
    using R = Response::DateRangeDTO;
    static constexpr auto fields = std::make_tuple(field("earliest", &R::earliest), field("latest", &R::latest));
};

template <>
struct Schema<Response::StatsPayload> {
    using R = Response::StatsPayload;
    static constexpr auto fields = std::make_tuple(
        field("totalCount", &R::totalCount), field("totalDebits", &R::totalDebits),
        field("totalCredits", &R::totalCredits), field("categories", &R::categories),
        field("accounts", &R::accounts), field("dateRange", &R::dateRange));
};

template <>
struct Schema<Response::ResultPayload> {
    using R = Response::ResultPayload;
    static constexpr auto fields = std::make_tuple(
        field("transactions", &R::transactions), field("count", &R::count), field("ok", &R::ok),
        field("stats", &R::stats), field("sessions", &R::sessions), field("session", &R::session));
};

template <>
struct Schema<Response> {
    using R = Response;
    static constexpr auto fields = std::make_tuple(field("id", &R::id), field("result", &R::result),
                                                   field("error", &R::error), field("event", &R::event));
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- Writing

// Bytes that must be escaped inside a JSON string: control characters, quote, backslash, solidus.
constexpr bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '/': out += "\\/"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
    }
}

// Texts are UTF-8 everywhere in the system; a text that is not (never produced by our own readers)
// is written with U+FFFD in place of each bad byte, so that every written line is valid JSON.
std::string replaceInvalidUtf8(std::string_view text) {
    std::string fixed;
    fixed.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 1;
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        if (i + length <= text.size() && simdjson::validate_utf8(text.data() + i, length)) {
            fixed.append(text.substr(i, length));
            i += length;
        } else {
            fixed += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return fixed;
}

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    bool failed() const { return failed_; }

    void write(const std::string& text) {
        if (!simdjson::validate_utf8(text.data(), text.size())) {
            writeValidText(replaceInvalidUtf8(text));
        } else {
            writeValidText(text);
        }
    }
    void write(double number) {
        if (!std::isfinite(number)) {
            failed_ = true;
            return;
        }
        char buffer[32];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
        out_.append(buffer, end);
    }
    void write(std::int64_t number) {
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
        out_.append(buffer, end);
    }
    void write(bool flag) { out_ += flag ? "true" : "false"; }

    template <class T>
    void write(const std::vector<T>& list) {
        out_ += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out_ += ',';
            write(list[i]);
        }
        out_ += ']';
    }

    template <class Record, class = decltype(Schema<Record>::fields)>
    void write(const Record& record) {
        out_ += '{';
        bool first = true;
        std::apply([&](const auto&... fields) { (writeMember(record, fields, first), ...); }, Schema<Record>::fields);
        out_ += '}';
    }

private:
    void writeValidText(std::string_view text) {
        out_ += '"';
        size_t runStart = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (needsEscape(c)) {
                out_.append(text.data() + runStart, i - runStart);
                appendEscaped(out_, c);
                runStart = i + 1;
            }
        }
        out_.append(text.data() + runStart, text.size() - runStart);
        out_ += '"';
    }

    template <class Record, class Member>
    void writeMember(const Record& record, const Field<Record, Member>& field, bool& first) {
        const Member& value = record.*field.member;
        if constexpr (IsOptional<Member>::value) {
            if (!value) return;
        }
        if (!first) out_ += ',';
        first = false;
        out_ += '"';
        out_ += field.key;  // keys are plain ASCII without characters to escape
        out_ += "\":";
        if constexpr (IsOptional<Member>::value) {
            write(*value);
        } else {
            write(value);
        }
    }

    std::string& out_;
    bool failed_ = false;
};

template <class Message>
bool appendMessageLine(std::string& out, const Message& message) {
    const size_t oldSize = out.size();
    Writer writer(out);
    writer.write(message);
    if (writer.failed()) {
        out.resize(oldSize);
        return false;
    }
    out += '\n';
    return true;
}

// ---- Reading

using simdjson::dom::element;

bool read(element json, std::string& out) {
    std::string_view text;
    if (json.get_string().get(text)) return false;
    out.assign(text);
    return true;
}

bool read(element json, std::int64_t& out) {
    if (json.is_int64()) return !json.get_int64().get(out);
    double number;
    if (!json.is_double() || json.get_double().get(number)) return false;
    // A whole number written with a fraction or exponent (2.0, 1e3) is still an integer.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0) || std::trunc(number) != number) {
        return false;
    }
    out = static_cast<std::int64_t>(number);
    return true;
}

bool read(element json, double& out) { return json.is_number() && !json.get_double().get(out); }

bool read(element json, bool& out) { return !json.get_bool().get(out); }

template <class Record, class = decltype(Schema<Record>::fields)>
bool read(element json, Record& out);

template <class T>
bool read(element json, std::vector<T>& out) {
    simdjson::dom::array array;
    if (json.get_array().get(array)) return false;
    out.clear();
    out.reserve(array.size());
    for (element item : array) {
        if (!read(item, out.emplace_back())) return false;
    }
    return true;
}

template <class Record, class Member>
bool readMember(simdjson::dom::object object, const Field<Record, Member>& field, Record& record) {
    element value;
    const bool missing = object.at_key(field.key).get(value) != simdjson::SUCCESS || value.is_null();
    Member& member = record.*field.member;
    if constexpr (IsOptional<Member>::value) {
        if (missing) {
            member.reset();
            return true;
        }
        return read(value, member.emplace());
    } else {
        return !missing && read(value, member);
    }
}

template <class Record, class>
bool read(element json, Record& out) {
    simdjson::dom::object object;
    if (json.get_object().get(object)) return false;
    return std::apply([&](const auto&... fields) { return (readMember(object, fields, out) && ...); },
                      Schema<Record>::fields);
}

// Lines up to this size reuse the thread's parser; a larger one gets its own, so that one huge
// line does not pin its memory for the life of the thread.
constexpr size_t kReusedParserCapacity = 1 << 20;

template <class Value>
std::optional<Value> decodeValue(std::string_view json) {
    thread_local simdjson::dom::parser reusedParser;
    simdjson::dom::parser ownParser;
    auto& parser = json.size() <= kReusedParserCapacity ? reusedParser : ownParser;
    element root;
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

std::optional<std::string> encodeLine(const Request& request) { return encodeMessageLine(request); }
std::optional<std::string> encodeLine(const Response& response) { return encodeMessageLine(response); }

std::string encodeTextList(const std::vector<std::string>& texts) {
    std::string out;
    Writer(out).write(texts);
    return out;
}

std::optional<std::vector<std::string>> decodeTextList(std::string_view json) {
    return decodeValue<std::vector<std::string>>(json);
}

}  // namespace norv
