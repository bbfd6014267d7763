#include "NorvSyncLib/import/CsvRecords.hpp"

#include "NorvSyncLib/import/CsvRows.hpp"
#include "NorvSyncLib/import/RecordIdentity.hpp"

#include <algorithm>
#include <array>

namespace norv {
namespace {

// For each field, the column that holds it; the store's own stamps are never read from a file.
using Columns = std::array<std::optional<size_t>, fieldCount<TransactionDTO>>;

size_t fieldNumber(std::string_view key) { return *transactionFieldNamed(key); }

Columns columnsOf(std::vector<std::string> header, const CsvOptions& options) {
    if (!header.empty() && header[0].starts_with("\xEF\xBB\xBF")) header[0].erase(0, 3);  // byte-order mark
    for (auto& name : header) name = trimmed(name);
    Columns columns;
    size_t f = 0;
    forEachField<TransactionDTO>([&](const auto& field) {
        const size_t i = f++;
        if (field.role == FieldRole::stamp) return;
        const std::string key(field.key);
        const auto mapped = options.headerOf.find(key);
        const std::string& wanted = mapped != options.headerOf.end() ? mapped->second : key;
        const auto found = std::find(header.begin(), header.end(), wanted);
        if (found != header.end()) {
            columns[i] = static_cast<size_t>(found - header.begin());
        } else if (mapped != options.headerOf.end()) {
            throw ImportError("the file has no column \"" + wanted + "\" (mapped to " + key + ")");
        }
    });
    for (const char* required : {"date", "amount"}) {
        if (!columns[fieldNumber(required)]) {
            throw ImportError(std::string("the file has no column for ") + required + " (name it with --map " +
                              required + "=HEADER)");
        }
    }
    return columns;
}

// Fills `out` from one row; the reason when a value does not read.
CellProblem recordFromRow(const CsvRow& row, const Columns& columns, const CellFormat& format, ImportRecord& out) {
    out.line = row.line;
    CellProblem problem;
    size_t f = 0;
    forEachField<TransactionDTO>([&](const auto& field) {
        const size_t i = f++;
        if (problem || !columns[i]) return;
        if (*columns[i] >= row.fields.size()) {
            problem = "the row has no " + std::string(field.key) + " column";
            return;
        }
        const std::string value = trimmed(row.fields[*columns[i]]);
        if (auto reason = readCell(value, out.record.*field.member, field.role, format)) {
            problem = std::string(field.key) + " \"" + value + "\" " + *reason;
            return;
        }
        // A row without a key gets a derived one.
        if (field.role != FieldRole::identity || !value.empty()) out.given.set(i);
    });
    return problem;
}

void completeRecord(ImportRecord& imported, const CsvOptions& options, DerivedUuids& uuids) {
    static const size_t account = fieldNumber("account"), raw = fieldNumber("raw"), desc = fieldNumber("desc"),
                        type = fieldNumber("type"), uuid = fieldNumber("uuid");
    auto& record = imported.record;
    auto& given = imported.given;
    if (!options.account.empty() && (!given.test(account) || record.account.empty())) {
        record.account = options.account;
        given.set(account);
    }
    if (!given.test(raw) && given.test(desc)) record.raw = record.desc;
    if (!given.test(desc) && given.test(raw)) record.desc = record.raw;
    if (!given.test(type)) record.type = record.amount < 0 ? "DEBIT" : "CREDIT";
    given.set(raw).set(desc).set(type);
    if (!given.test(uuid)) record.uuid = uuids.next(record);
    given.set(uuid);
}

bool blankRow(const CsvRow& row) {
    return std::all_of(row.fields.begin(), row.fields.end(), [](const std::string& f) { return trimmed(f).empty(); });
}

}  // namespace

ImportFile readCsv(const std::string& content, const CsvOptions& options) {
    ImportFile file;
    std::vector<CsvRow> rows = csvRows(content, options.delimiter, file.badRows);
    if (rows.empty()) throw ImportError("the file has no header row");
    const Columns columns = columnsOf(rows[0].fields, options);
    DerivedUuids uuids;
    for (size_t r = 1; r < rows.size(); ++r) {
        if (blankRow(rows[r])) continue;
        ImportRecord imported;
        if (auto problem = recordFromRow(rows[r], columns, options.format, imported)) {
            file.badRows.push_back({rows[r].line, *problem});
            continue;
        }
        completeRecord(imported, options, uuids);
        file.records.push_back(std::move(imported));
    }
    std::sort(file.badRows.begin(), file.badRows.end(), [](const BadRow& a, const BadRow& b) { return a.line < b.line; });
    return file;
}

std::string csvHeader() {
    std::string header;
    forEachField<TransactionDTO>([&](const auto& field) { (header += header.empty() ? "" : ",") += field.key; });
    return header + "\r\n";
}

void appendCsvRow(std::string& out, const TransactionDTO& record) {
    bool first = true;
    forEachField<TransactionDTO>([&](const auto& field) {
        if (!first) out += ',';
        first = false;
        out += csvQuoted(cellText(record.*field.member));
    });
    out += "\r\n";
}

}  // namespace norv
