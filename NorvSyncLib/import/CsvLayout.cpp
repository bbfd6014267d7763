/*
 * Works out how a CSV text is laid out, in two steps around csvRows. findDelimiter comes first and
 * tries each candidate on a sample of the text; the rows read with its answer then go to
 * findCsvLayout, which picks the header row, maps columns to fields and settles the date format
 * and decimal separator from the cells below the header. Both steps recognise a header through
 * keyColumns, so a header named in the options also helps choose the delimiter. describeLayout
 * must get the same rows as findCsvLayout did, since the layout holds indexes into them.
 */
#include "NorvSyncLib/import/CsvLayout.hpp"

#include "NorvSyncLib/import/HeaderNames.hpp"
#include "NorvSyncLib/import/ValueFormats.hpp"

#include <algorithm>
#include <array>
#include <climits>

namespace norv {
namespace {

// Counted in parsed rows, so a quoted field with line breaks counts once, whereas the delimiter
// sample below is cut by line ends before anything is parsed.
constexpr size_t kHeaderSearchRows = 30;
constexpr size_t kDelimiterSampleLines = 64;
// The order decides ties: findDelimiter keeps the earlier one.
constexpr std::array<char, 4> kDelimiters = {',', ';', '\t', '|'};

struct KeyColumn {
    size_t column;
    long rank;  // -1 for a column the options name
};

// Each key's column: the one the options name, else the most certain known header, the first
// in the file among equals. The store's stamps are never read from a file.
std::map<std::string, KeyColumn> keyColumns(const std::vector<std::string>& header, const CsvOptions& options) {
    std::map<std::string, KeyColumn> found;
    for (size_t column = 0; column < header.size(); ++column) {
        const std::string name = trimmed(header[column]);
        // Compared exactly after trimming, so upper and lower case must match here, unlike for the
        // known headers below.
        const auto named = std::find_if(options.headerOf.begin(), options.headerOf.end(),
                                        [&](const auto& mapping) { return mapping.second == name; });
        if (named != options.headerOf.end()) {
            found[named->first] = {column, -1};
            continue;
        }
        const auto meaning = meaningOfHeader(name);
        // A key the options map takes no other column, so a wrong name there ends as an error in
        // columnsOf instead of a silent fallback to a guessed column.
        if (!meaning || options.headerOf.count(std::string(meaning->key))) continue;
        const auto [at, added] = found.try_emplace(std::string(meaning->key), KeyColumn{column, static_cast<long>(meaning->rank)});
        // Strictly greater, so the first column stays on equal rank. With "Datum" (rank 10) before
        // "Buchungstag" (rank 8), date moves to the second.
        if (!added && at->second.rank > static_cast<long>(meaning->rank)) at->second = {column, static_cast<long>(meaning->rank)};
    }
    return found;
}

// Asks for a date and some amount column together, so that a line above the table with just a date
// label is passed over.
bool looksLikeHeader(const CsvRow& row, const CsvOptions& options) {
    const auto keys = keyColumns(row.fields, options);
    return keys.count("date") && (keys.count("amount") || keys.count("debit") || keys.count("credit"));
}

std::optional<size_t> headerAmong(const std::vector<CsvRow>& rows, const CsvOptions& options) {
    for (size_t r = 0; r < std::min(rows.size(), kHeaderSearchRows); ++r) {
        if (looksLikeHeader(rows[r], options)) return r;
    }
    return std::nullopt;
}

CsvColumns columnsOf(const std::vector<std::string>& header, const CsvOptions& options) {
    const auto keys = keyColumns(header, options);
    // Checked first, so a mapped header that the row lacks is reported by name and not as a
    // missing date or amount.
    for (const auto& [key, wanted] : options.headerOf) {
        if (!keys.count(key)) throw ImportError("the file has no column \"" + wanted + "\" (mapped to " + key + ")");
    }
    CsvColumns columns;
    size_t f = 0;
    // f counts stamps and unmatched fields too, because CsvColumns::fields is indexed by field
    // number; an increment left out would shift the fields after it.
    forEachField<TransactionDTO>([&](const auto& field) {
        const auto found = keys.find(std::string(field.key));
        if (field.role != FieldRole::stamp && found != keys.end()) columns.fields[f] = found->second.column;
        ++f;
    });
    if (keys.count("debit")) columns.debit = keys.at("debit").column;
    if (keys.count("credit")) columns.credit = keys.at("credit").column;
    if (!columns.fields[*transactionFieldNamed("date")]) {
        throw ImportError("the file has no column for date (name it with --map date=HEADER)");
    }
    // Debit or credit alone is enough, as amountFromColumns counts the other side as 0.
    if (!columns.fields[*transactionFieldNamed("amount")] && !columns.debit && !columns.credit) {
        throw ImportError("the file has no column for amount (name it with --map amount=HEADER)");
    }
    return columns;
}

std::vector<std::string> valuesOf(const std::vector<CsvRow>& rows, size_t firstData, std::optional<size_t> column) {
    std::vector<std::string> values;
    if (!column) return values;
    for (size_t r = firstData; r < rows.size(); ++r) {
        // A row too short to reach the column gives no value here, so the result can be shorter
        // than the rows and its indexes are not row numbers.
        if (*column < rows[r].fields.size()) values.push_back(rows[r].fields[*column]);
    }
    return values;
}

std::string headerText(const std::vector<CsvRow>& rows, const CsvLayout& layout, size_t column) {
    const auto& header = rows[layout.headerRow].fields;
    return "\"" + (column < header.size() ? trimmed(header[column]) : std::string()) + "\"";
}

// A delimiter's score: a header found (by its width), else how many rows share the commonest width.
std::pair<int, size_t> delimiterScore(const std::string& sample, char delimiter, const CsvOptions& options) {
    // The pairs compare by their first number, so a header beats any agreement of widths: {2, 5}
    // for a semicolon wins over {1, 40} for a comma that splits 40 rows alike. Parse errors are to
    // be expected under a wrong delimiter and are dropped.
    std::vector<BadRow> ignored;
    const auto rows = csvRows(sample, delimiter, ignored);
    if (auto header = headerAmong(rows, options)) return {2, rows[*header].fields.size()};
    std::map<size_t, size_t> widths;
    for (const auto& row : rows) {
        // One-field rows prove nothing: text without the delimiter reads that way too.
        if (row.fields.size() > 1) ++widths[row.fields.size()];
    }
    size_t commonest = 0;
    for (const auto& [width, count] : widths) commonest = std::max(commonest, count);
    return {commonest > 0 ? 1 : 0, commonest};
}

}  // namespace

char findDelimiter(const std::string& text, const CsvOptions& options) {
    if (options.delimiter) return *options.delimiter;
    size_t end = 0;
    for (size_t line = 0; line < kDelimiterSampleLines && end < text.size(); ++line) {
        // Adds one whole line to the sample. When no line end is left, find gives npos, the
        // minimum picks size() - 1 and end becomes size(). The loop condition rules out an empty
        // text, for which size() - 1 would wrap.
        end = std::min(text.find('\n', end), text.size() - 1) + 1;
    }
    const std::string sample = text.substr(0, end);
    char best = ',';
    std::pair<int, size_t> bestScore{0, 0};
    for (char delimiter : kDelimiters) {
        const auto score = delimiterScore(sample, delimiter, options);
        // Strictly better, so a tie stays with the earlier candidate, and the comma is returned
        // when none scores.
        if (score > bestScore) best = delimiter, bestScore = score;
    }
    return best;
}

CsvLayout findCsvLayout(const std::vector<CsvRow>& rows, char delimiter, const CsvOptions& options) {
    if (rows.empty()) throw ImportError("the file has no header row");
    CsvLayout layout;
    layout.delimiter = delimiter;
    // When no header is found, row 0 stands in. It has already failed the header test, so
    // columnsOf throws and says which column is missing.
    layout.headerRow = headerAmong(rows, options).value_or(0);
    layout.columns = columnsOf(rows[layout.headerRow].fields, options);
    const size_t firstData = layout.headerRow + 1;
    const auto& fields = layout.columns.fields;
    const std::optional<size_t> dateColumn = fields[*transactionFieldNamed("date")];
    // dateColumn can be dereferenced here because columnsOf throws when there is no date column.
    layout.format.dateFormat = options.dateFormat ? *options.dateFormat
                                                  : findDateFormat(valuesOf(rows, firstData, dateColumn),
                                                                   "the dates of column " + headerText(rows, layout, *dateColumn));
    if (options.decimalComma) {
        layout.format.decimalComma = *options.decimalComma;
    } else {
        std::vector<std::string> amounts;
        // One separator holds for the whole file, so the cells of these columns are judged
        // together; a column the file lacks adds nothing.
        for (auto column : {fields[*transactionFieldNamed("amount")], fields[*transactionFieldNamed("balance")],
                            layout.columns.debit, layout.columns.credit}) {
            auto values = valuesOf(rows, firstData, column);
            amounts.insert(amounts.end(), values.begin(), values.end());
        }
        layout.format.decimalComma = findDecimalComma(amounts, "the amounts");
    }
    return layout;
}

std::vector<std::string> describeLayout(const CsvLayout& layout, const std::vector<CsvRow>& rows) {
    const std::string delimiter = layout.delimiter == '\t' ? "tab" : std::string("\"") + layout.delimiter + "\"";
    std::string columns;
    size_t f = 0;
    forEachField<TransactionDTO>([&](const auto& field) {
        if (auto column = layout.columns.fields[f++]) {
            columns += (columns.empty() ? "" : ", ") + std::string(field.key) + " " + headerText(rows, layout, *column);
        }
    });
    // The leading comma needs no check for an empty string: a layout from findCsvLayout has a date
    // column, so columns already holds text.
    for (auto [key, column] : {std::pair{"debit", layout.columns.debit}, std::pair{"credit", layout.columns.credit}}) {
        if (column) columns += std::string(", ") + key + " " + headerText(rows, layout, *column);
    }
    // The line comes from the row itself, as headerRow is an index that falls behind the line
    // number when blank lines or quoted line breaks come first.
    return {"delimiter " + delimiter + ", header on line " + std::to_string(rows[layout.headerRow].line),
            "columns: " + columns,
            "dates " + layout.format.dateFormat + ", " + (layout.format.decimalComma ? "decimal comma" : "decimal point")};
}

}  // namespace norv
