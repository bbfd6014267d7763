/*
 * Turns CSV or JSON text into ImportFile records, and combines such a record with one already
 * stored. readCsv splits the text into rows, matches the header to fields, converts each row and
 * fills in what is absent; readJsonRecords decodes an array or one record per line. Both collect
 * rows that do not read in badRows and go on, and throw CliFailure only when the file as a whole
 * cannot be used. The `given` bits set while reading are what mergedInto later uses to decide
 * which stored fields to replace.
 */
#include "ImportFile.hpp"

#include "CliFailure.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <csv.h>
#include <simdjson.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>

namespace norv::cli {
namespace {

// Indexed by the numeric value of Field, so the order here must be that of the enum. The array's
// size is fixed by Field::count: a name left out would leave a null pointer at the end.
constexpr std::array<const char*, static_cast<size_t>(Field::count)> kFieldNames = {
    "uuid", "date", "raw", "desc", "amount", "balance", "account", "cat", "sub", "type", "tags", "needsReview"};

// Names of imported records' derived uuids: version 5 UUIDs in a namespace of their own.
constexpr uuid_t kImportNamespace = {0x4e, 0x6f, 0x72, 0x76, 0x53, 0x79, 0x6e, 0x63,
                                     0x8a, 0x1d, 0x49, 0x3b, 0x9c, 0x47, 0x20, 0x26};

size_t index(Field field) { return static_cast<size_t>(field); }

// Text of white space only gives an empty string. The early return also keeps the length
// calculation below from working with npos.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// ---- CSV rows, each with the line it starts on

struct CsvRow {
    // Counted from 1 and taken from the physical line, so blank lines and quoted line breaks
    // before a row are included.
    size_t line = 0;
    std::vector<std::string> fields;
};

// What libcsv's callbacks write to. `fields` holds the row being read until onRow moves it into
// `rows`; `rowStart` and `rowEnded` are set by csvRows before each line is fed.
struct CsvCollector {
    std::vector<CsvRow> rows;
    std::vector<std::string> fields;
    size_t rowStart = 0;
    bool rowEnded = false;

    static void onField(void* data, size_t size, void* self) {
        static_cast<CsvCollector*>(self)->fields.emplace_back(static_cast<const char*>(data), size);
    }
    static void onRow(int, void* self) {
        auto& collector = *static_cast<CsvCollector*>(self);
        collector.rows.push_back({collector.rowStart, std::move(collector.fields)});
        // A moved-from vector has no guaranteed content, so it is emptied before the next row's
        // fields arrive.
        collector.fields.clear();
        collector.rowEnded = true;
    }
};

// libcsv is fed one physical line at a time, so that each row knows the line it starts on and a
// quoting error names its line. After an error the parser starts afresh on the next line.
std::vector<CsvRow> csvRows(const std::string& content, char delimiter, std::vector<BadRow>& badRows) {
    csv_parser parser;
    auto start = [&] {
        // Strict mode makes a stray quote an error instead of accepting it, and the second flag
        // does the same for a quoted field still open at the end of the input.
        csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI);
        csv_set_delim(&parser, static_cast<unsigned char>(delimiter));
    };
    start();
    CsvCollector collector;
    bool inRow = false;
    size_t line = 0;
    for (size_t at = 0; at < content.size();) {
        // The line feed belongs to the piece. On a last line without one, find gives npos and the
        // minimum brings `end` to content.size(): for "a,b\nc" the pieces end at 4 and 5.
        const size_t end = std::min(content.find('\n', at), content.size() - 1) + 1;
        ++line;
        if (!inRow) collector.rowStart = line;
        collector.rowEnded = false;
        const size_t length = end - at;
        // csv_parse returns how many bytes it took, so a smaller number than it was given means it
        // stopped at an error.
        if (csv_parse(&parser, content.data() + at, length, CsvCollector::onField, CsvCollector::onRow, &collector) !=
            length) {
            badRows.push_back({collector.rowStart, std::string("not valid CSV: ") + csv_strerror(csv_error(&parser))});
            csv_free(&parser);
            start();
            // Fields already read from the broken row would otherwise become the first fields of
            // the next one.
            collector.fields.clear();
            inRow = false;
        } else {
            const bool blank = trimmed(std::string_view(content).substr(at, length)).empty();
            // A blank line between rows starts nothing, so the following row gets its own line
            // number. A blank line inside a quoted field leaves inRow true, because the row is
            // still open.
            inRow = !collector.rowEnded && (inRow || !blank);
        }
        at = end;
    }
    // Finishing also delivers a last row that has no line feed, so it must come before the rows
    // are returned.
    if (csv_fini(&parser, CsvCollector::onField, CsvCollector::onRow, &collector) != 0) {
        badRows.push_back({collector.rowStart, "not valid CSV: a quoted field is not closed"});
    }
    csv_free(&parser);
    return std::move(collector.rows);
}

// ---- Field values

std::optional<std::string> dayFromText(const std::string& text, const std::string& format) {
    std::tm parts{};
    parts.tm_mday = 0;
    const char* end = ::strptime(text.c_str(), format.c_str(), &parts);
    // strptime stops where the format ends, so the rest has to be blank: with %Y-%m-%d,
    // "2024-03-05 " is accepted and "2024-03-05x" is not.
    if (!end || !trimmed(end).empty()) return std::nullopt;
    char day[48];
    // tm counts years from 1900 and months from 0: 31.12.2024 read with %d.%m.%Y is held as 124,
    // 11 and 31, and becomes 2024-12-31. parseDayDate then has the last word on that text.
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    if (!parseDayDate(day)) return std::nullopt;
    return day;
}

// Strips grouping characters and settles on a dot before parsing: with decimalComma "1.234,56"
// becomes 1234.56, and without it "1,234.56" does.
std::optional<double> amountFromText(const std::string& text, bool decimalComma) {
    const char thousands = decimalComma ? '.' : ',';
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\'' || c == thousands) continue;
        if (text.compare(i, 2, "\xC2\xA0") == 0) {  // no-break space, a common thousands separator
            // The no-break space is two bytes in UTF-8; this steps over the second, and the loop
            // over the first.
            ++i;
            continue;
        }
        digits += (decimalComma && c == ',') ? '.' : c;
    }
    // from_chars does not accept a leading plus sign.
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up, so "12 EUR" is refused. from_chars also reads "inf" and
    // "nan", which the finiteness test turns away.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value == 0 ? 0.0 : value;  // "-0,00" is no amount to keep a sign for
}

// Case is ignored and an empty cell means false; a word outside both lists gives nullopt, which
// recordFromRow reports as a bad row. The lambda takes unsigned char because tolower is undefined
// for negative values.
std::optional<bool> flagFromText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text.empty() || text == "false" || text == "no" || text == "0") return false;
    if (text == "true" || text == "yes" || text == "1") return true;
    return std::nullopt;
}

std::vector<std::string> tagsFromText(const std::string& text) {
    std::vector<std::string> tags;
    size_t at = 0;
    // The comparison includes the end so that the last tag is read; `at` then becomes size + 1 and
    // the loop stops. "food, ,travel" gives two tags, as blank pieces are dropped.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        if (auto tag = trimmed(std::string_view(text).substr(at, comma - at)); !tag.empty()) tags.push_back(tag);
        at = comma + 1;
    }
    return tags;
}

// Without a precision, to_chars gives the shortest text that reads back as the same double, so 10
// and 10.00 in a file lead to one text, "10", and one derived uuid. 32 characters are enough for
// any double.
std::string shortestText(double number) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, number);
    return std::string(text, end);
}

// The n-th record of a file with the same day, bank text, amount and account gets the same uuid
// at every import: two equal card payments on one day stay two records, and fields a person
// edits later (description, category, tags) do not move it.
class DerivedUuids {
public:
    // The separator byte keeps neighbouring fields apart, so "ab" with "c" does not produce the
    // same name as "a" with "bc". A change to the fields, their order, the separator or the
    // namespace gives every record a new uuid, and a repeated import would then no longer match
    // the stored ones.
    std::string next(const TransactionDTO& record) {
        std::string name = record.date + '\x1f' + record.raw + '\x1f' + shortestText(record.amount) + '\x1f' +
                           record.account;
        // The count is kept under the name without its number, and that number is appended
        // afterwards: two equal payments get names ending in 1 and 2.
        name += '\x1f' + std::to_string(++seen_[name]);
        uuid_t made;
        uuid_generate_sha1(made, kImportNamespace, name.data(), name.size());
        Uuid bytes;
        std::memcpy(bytes.data(), made, bytes.size());
        return formatUuid(bytes);
    }

private:
    std::map<std::string, int> seen_;
};

// ---- CSV records

using Columns = std::array<std::optional<size_t>, static_cast<size_t>(Field::count)>;

// Finds each field's column by exact, case-sensitive header name; where a header occurs twice the
// first is used. A missing default name leaves the field without a column, while a missing mapped
// name is an error because the user asked for it.
Columns columnsOf(std::vector<std::string> header, const CsvOptions& options) {
    if (!header.empty() && header[0].starts_with("\xEF\xBB\xBF")) header[0].erase(0, 3);  // byte-order mark
    for (auto& name : header) name = trimmed(name);
    Columns columns;
    for (size_t f = 0; f < columns.size(); ++f) {
        const auto mapped = options.headerOf.find(static_cast<Field>(f));
        const std::string& wanted = mapped != options.headerOf.end() ? mapped->second : kFieldNames[f];
        const auto found = std::find(header.begin(), header.end(), wanted);
        if (found != header.end()) {
            columns[f] = static_cast<size_t>(found - header.begin());
        } else if (mapped != options.headerOf.end()) {
            throw CliFailure(kUsageError, "the file has no column \"" + wanted + "\" (mapped to " + kFieldNames[f] + ")");
        }
    }
    // Date and amount have no substitute, whereas completeRecord can fill in several of the
    // others.
    for (Field required : {Field::date, Field::amount}) {
        if (!columns[index(required)]) {
            throw CliFailure(kUsageError, std::string("the file has no column for ") + kFieldNames[index(required)] +
                                              " (name it with --map " + kFieldNames[index(required)] + "=HEADER)");
        }
    }
    return columns;
}

// Fills `out` from one row; the reason when a value does not read.
std::optional<std::string> recordFromRow(const CsvRow& row, const Columns& columns, const CsvOptions& options,
                                         ImportRecord& out) {
    out.line = row.line;
    auto& record = out.record;
    for (size_t f = 0; f < columns.size(); ++f) {
        if (!columns[f]) continue;
        // A short row is refused only when a field in use lies past its end; surplus cells are
        // ignored.
        if (*columns[f] >= row.fields.size()) return "the row has no " + std::string(kFieldNames[f]) + " column";
        const std::string value = trimmed(row.fields[*columns[f]]);
        const Field field = static_cast<Field>(f);
        // Set before the value is read; the uuid case takes it back when the cell is empty, so
        // that completeRecord derives one.
        out.given.set(f);
        switch (field) {
            case Field::uuid:
                if (value.empty()) {
                    out.given.reset(f);
                } else if (auto uuid = parseUuid(value)) {
                    record.uuid = formatUuid(*uuid);
                } else {
                    return "uuid \"" + value + "\" is not a UUID";
                }
                break;
            case Field::date:
                if (auto day = dayFromText(value, options.dateFormat)) record.date = *day;
                else return "date \"" + value + "\" does not match the format " + options.dateFormat;
                break;
            case Field::amount:
                if (auto amount = amountFromText(value, options.decimalComma)) record.amount = *amount;
                else return "amount \"" + value + "\" is not a number";
                break;
            case Field::balance:
                // An empty balance still counts as given, so mergedInto replaces the stored
                // balance with the record's unset one.
                if (value.empty()) break;
                if (auto balance = amountFromText(value, options.decimalComma)) record.balance = *balance;
                else return "balance \"" + value + "\" is not a number";
                break;
            case Field::needsReview:
                if (auto flag = flagFromText(value)) record.needsReview = *flag;
                else return "needsReview \"" + value + "\" is not true or false";
                break;
            case Field::tags: record.tags = tagsFromText(value); break;
            case Field::raw: record.raw = value; break;
            case Field::desc: record.desc = value; break;
            case Field::account: record.account = value; break;
            case Field::cat: record.cat = value; break;
            case Field::sub: record.sub = value; break;
            case Field::type: record.type = value; break;
            case Field::count: break;
        }
    }
    return std::nullopt;
}

// What a bank export leaves out: the bank text and the description stand in for each other, and
// the type follows the amount's sign.
void completeRecord(ImportRecord& imported, const CsvOptions& options, DerivedUuids& uuids) {
    auto& record = imported.record;
    const auto given = [&](Field field) { return imported.given.test(index(field)); };
    // The account from the options fills a missing column or an empty cell and does not override
    // an account in the row.
    if (!options.account.empty() && (!given(Field::account) || record.account.empty())) {
        record.account = options.account;
        imported.given.set(index(Field::account));
    }
    // Both tests must run before the `given` bits are set below, or each field would look present
    // and nothing would be copied.
    if (!given(Field::raw) && given(Field::desc)) record.raw = record.desc;
    if (!given(Field::desc) && given(Field::raw)) record.desc = record.raw;
    // An amount of zero becomes CREDIT.
    if (!given(Field::type)) record.type = record.amount < 0 ? "DEBIT" : "CREDIT";
    imported.given.set(index(Field::raw)).set(index(Field::desc)).set(index(Field::type));
    // Comes after the account and raw text are settled, because both are part of the name the uuid
    // is made from.
    if (!given(Field::uuid)) record.uuid = uuids.next(record);
    imported.given.set(index(Field::uuid));
}

bool blankRow(const CsvRow& row) {
    return std::all_of(row.fields.begin(), row.fields.end(), [](const std::string& f) { return trimmed(f).empty(); });
}

// ---- JSON records

std::optional<TransactionDTO> transactionFromJson(std::string_view json) {
    if (auto record = decodeTransaction(json)) return record;
    // A record without a uuid is read with an empty one; its uuid is derived afterwards.
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // Only a truly absent uuid earns the second attempt: one of the wrong type gives a different
    // error code and the record is refused.
    if (parser.parse(json.data(), json.size()).get(object) || object["uuid"].error() != simdjson::NO_SUCH_FIELD) {
        return std::nullopt;
    }
    std::string withUuid = "{\"uuid\":\"\"";
    // Keys come out of the parser unescaped, so encodeText quotes them again. {"amount":5} is
    // rebuilt as {"uuid":"","amount":5}, and decoding can still refuse it for other missing
    // fields.
    for (auto [key, value] : object) withUuid += "," + encodeText(std::string(key)) + ":" + simdjson::minify(value);
    return decodeTransaction(withUuid + "}");
}

void addJsonRecord(ImportFile& file, size_t line, std::string_view json, DerivedUuids& uuids) {
    auto record = transactionFromJson(json);
    if (!record) {
        file.badRows.push_back({line, "not a transaction record (a field is missing or has the wrong type)"});
        return;
    }
    // Every bit is set, so a JSON record replaces all the fields mergedInto handles, unlike a CSV
    // row with only some columns.
    ImportRecord imported{line, std::move(*record), FieldSet().set()};
    if (imported.record.uuid.empty()) {
        imported.record.uuid = uuids.next(imported.record);
    } else if (auto uuid = parseUuid(imported.record.uuid)) {
        // Parsing and formatting brings a uuid to one spelling, so that later comparisons by text
        // hold.
        imported.record.uuid = formatUuid(*uuid);
    } else {
        file.badRows.push_back({line, "uuid \"" + imported.record.uuid + "\" is not a UUID"});
        return;
    }
    file.records.push_back(std::move(imported));
}

}  // namespace

// The inverse of fieldName: an exact match on the names above, or nullopt for an unknown one.
std::optional<Field> fieldNamed(const std::string& name) {
    for (size_t f = 0; f < kFieldNames.size(); ++f) {
        if (name == kFieldNames[f]) return static_cast<Field>(f);
    }
    return std::nullopt;
}

const char* fieldName(Field field) { return kFieldNames[index(field)]; }

ImportFile readCsv(const std::string& content, const CsvOptions& options) {
    ImportFile file;
    std::vector<CsvRow> rows = csvRows(content, options.delimiter, file.badRows);
    if (rows.empty()) throw CliFailure(kUsageError, "the file has no header row");
    const Columns columns = columnsOf(rows[0].fields, options);
    DerivedUuids uuids;
    for (size_t r = 1; r < rows.size(); ++r) {
        // A row of empty cells, such as ",,," at the end of a spreadsheet export, is passed over
        // without being reported.
        if (blankRow(rows[r])) continue;
        ImportRecord imported;
        if (auto problem = recordFromRow(rows[r], columns, options, imported)) {
            file.badRows.push_back({rows[r].line, *problem});
            // The row is dropped before completeRecord, so it does not use up a number in
            // DerivedUuids.
            continue;
        }
        completeRecord(imported, options, uuids);
        file.records.push_back(std::move(imported));
    }
    // The quoting errors from csvRows stand ahead of the value errors added here; sorting puts
    // both in file order.
    std::sort(file.badRows.begin(), file.badRows.end(), [](const BadRow& a, const BadRow& b) { return a.line < b.line; });
    return file;
}

ImportFile readJsonRecords(const std::string& content) {
    ImportFile file;
    DerivedUuids uuids;
    const auto first = content.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && content[first] == '[') {
        simdjson::dom::parser parser;
        simdjson::dom::array array;
        if (parser.parse(content).get(array)) throw CliFailure(kUsageError, "the file is not a JSON array of records");
        size_t position = 0;
        // Elements have no line of their own, so their position from 1 is reported in its place.
        // Each one is turned back into text to share addJsonRecord with the line-by-line form.
        for (auto element : array) addJsonRecord(file, ++position, simdjson::minify(element), uuids);
        return file;
    }
    // Here every line must hold a whole record: an object spread over several lines is reported as
    // several bad ones.
    forEachJsonLine(content, [&](size_t line, std::string_view text) { addJsonRecord(file, line, text, uuids); });
    return file;
}

// Blank lines are counted but not passed on, so the numbers match a text editor. The view points
// into `content` and is valid only as long as that string is.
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

TransactionDTO mergedInto(const TransactionDTO& existing, const ImportRecord& imported) {
    TransactionDTO merged = existing;
    const auto& from = imported.record;
    // The uuid is not among the fields taken, so the result keeps the identity of `existing`. A
    // CSV row without category or tags leaves the stored ones as they are.
    const auto take = [&](Field field, auto member) {
        if (imported.given.test(index(field))) merged.*member = from.*member;
    };
    take(Field::date, &TransactionDTO::date);
    take(Field::raw, &TransactionDTO::raw);
    take(Field::desc, &TransactionDTO::desc);
    take(Field::amount, &TransactionDTO::amount);
    take(Field::balance, &TransactionDTO::balance);
    take(Field::account, &TransactionDTO::account);
    take(Field::cat, &TransactionDTO::cat);
    take(Field::sub, &TransactionDTO::sub);
    take(Field::type, &TransactionDTO::type);
    take(Field::tags, &TransactionDTO::tags);
    take(Field::needsReview, &TransactionDTO::needsReview);
    merged.modifiedAt.clear();
    return merged;
}

// Amounts are compared exactly, without a tolerance. modifiedAt is left out because mergedInto
// clears it, and comparing it would make an unchanged record look different.
bool sameData(const TransactionDTO& a, const TransactionDTO& b) {
    return a.uuid == b.uuid && a.date == b.date && a.raw == b.raw && a.desc == b.desc && a.amount == b.amount &&
           a.balance == b.balance && a.account == b.account && a.cat == b.cat && a.sub == b.sub && a.tags == b.tags &&
           a.type == b.type && a.needsReview == b.needsReview;
}

}  // namespace norv::cli
