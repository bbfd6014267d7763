/*
 * Turns CSV text into import records, and records into CSV text. readCsv decodes the text, finds
 * the delimiter, the rows and the layout in that order, then reads each row below the header with
 * recordFromRow; a row that does not read becomes a bad row with its reason, and the next one is
 * tried. csvHeader and appendCsvRow go the other way. Both directions walk
 * forEachField<TransactionDTO>, whose order gives a field its number when reading and its column
 * when writing.
 */
#include "NorvSyncLib/import/CsvRecords.hpp"

#include "NorvSyncLib/import/CsvRows.hpp"
#include "NorvSyncLib/import/RecordIdentity.hpp"
#include "NorvSyncLib/import/TextEncoding.hpp"

#include <algorithm>
#include <array>

namespace norv {
namespace {

size_t fieldNumber(std::string_view key) { return *transactionFieldNamed(key); }

// Credit minus debit, whichever sign the bank gives its debits; an empty cell counts as 0.
CellProblem amountFromColumns(const CsvRow& row, const CsvColumns& columns, const CellFormat& format, double& out) {
    double sides[2] = {0, 0};
    bool any = false;
    for (int side = 0; side < 2; ++side) {
        const auto column = side == 0 ? columns.credit : columns.debit;
        // A row too short for this column counts as empty on that side, while recordFromRow
        // reports a short row as a problem.
        if (!column || *column >= row.fields.size()) continue;
        const std::string value = trimmed(row.fields[*column]);
        if (value.empty()) continue;
        if (auto reason = readCell(value, sides[side], FieldRole::value, format)) {
            return std::string(side == 0 ? "credit" : "debit") + " \"" + value + "\" " + *reason;
        }
        any = true;
    }
    // A cell that says 0 is a valid amount, so a flag and not the sum tells it from two empty
    // cells.
    if (!any) return "the row has no amount (its debit and credit are empty)";
    // Credit keeps its sign and debit loses it: with an empty credit, a debit of 12.50 or -12.50
    // gives -12.5 either way.
    out = sides[0] - (sides[1] < 0 ? -sides[1] : sides[1]);
    return std::nullopt;
}

// Fills `out` from one row; the reason when a value does not read.
CellProblem recordFromRow(const CsvRow& row, const CsvLayout& layout, ImportRecord& out) {
    out.line = row.line;
    CellProblem problem;
    size_t f = 0;
    forEachField<TransactionDTO>([&](const auto& field) {
        // Taken before any return, so that f stays in step with the field numbers when a field is
        // skipped.
        const size_t i = f++;
        const auto column = layout.columns.fields[i];
        // The lambda cannot end the walk, so after a problem the remaining fields return here and
        // the first reason is kept.
        if (problem || !column) return;
        if (*column >= row.fields.size()) {
            problem = "the row has no " + std::string(field.key) + " column";
            return;
        }
        const std::string value = trimmed(row.fields[*column]);
        if (auto reason = readCell(value, out.record.*field.member, field.role, layout.format)) {
            problem = std::string(field.key) + " \"" + value + "\" " + *reason;
            return;
        }
        // A row without a key gets a derived one.
        if (field.role != FieldRole::identity || !value.empty()) out.given.set(i);
    });
    static const size_t amount = fieldNumber("amount");
    // Debit and credit are consulted only when the layout has no amount column at all; an empty
    // cell in an amount column does not fall back to them.
    if (!problem && !layout.columns.fields[amount]) {
        problem = amountFromColumns(row, layout.columns, layout.format, out.record.amount);
        out.given.set(amount);
    }
    return problem;
}

// Also true for a row of bare delimiters such as ";;;", which readCsv skips without reporting it.
bool blankRow(const CsvRow& row) {
    return std::all_of(row.fields.begin(), row.fields.end(), [](const std::string& f) { return trimmed(f).empty(); });
}

}  // namespace

ImportFile readCsv(const std::string& content, const CsvOptions& options) {
    ImportFile file;
    const DecodedText decoded = decodedText(content);
    const char delimiter = findDelimiter(decoded.text, options);
    std::vector<BadRow> badRows;
    std::vector<CsvRow> rows = csvRows(decoded.text, delimiter, badRows);
    const CsvLayout layout = findCsvLayout(rows, delimiter, options);
    file.found = describeLayout(layout, rows);
    file.found.insert(file.found.begin(), std::string(decoded.encoding) + " text");
    // Lines above the header are the bank's own (account, period); only rows below it count.
    const size_t headerLine = rows[layout.headerRow].line;
    std::copy_if(badRows.begin(), badRows.end(), std::back_inserter(file.badRows),
                 [&](const BadRow& bad) { return bad.line > headerLine; });
    DerivedUuids uuids;
    for (size_t r = layout.headerRow + 1; r < rows.size(); ++r) {
        if (blankRow(rows[r])) continue;
        ImportRecord imported;
        if (auto problem = recordFromRow(rows[r], layout, imported)) {
            file.badRows.push_back({rows[r].line, *problem});
            continue;
        }
        completeBankRecord(imported, options.account, uuids);
        file.records.push_back(std::move(imported));
    }
    // CSV errors were copied in before the rows' own problems were added, so sorting is what puts
    // the two kinds in file order.
    std::sort(file.badRows.begin(), file.badRows.end(), [](const BadRow& a, const BadRow& b) { return a.line < b.line; });
    return file;
}

std::string csvHeader() {
    std::string header;
    // The keys go out unquoted, which holds as long as none contains a comma, a quote or a line
    // break.
    forEachField<TransactionDTO>([&](const auto& field) { (header += header.empty() ? "" : ",") += field.key; });
    return header + "\r\n";
}

void appendCsvRow(std::string& out, const TransactionDTO& record) {
    // A flag and not out.empty(), because out may already hold the header or earlier rows.
    bool first = true;
    forEachField<TransactionDTO>([&](const auto& field) {
        if (!first) out += ',';
        first = false;
        out += csvQuoted(cellText(record.*field.member));
    });
    out += "\r\n";
}

}  // namespace norv
