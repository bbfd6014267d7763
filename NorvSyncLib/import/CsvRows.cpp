/*
 * Splits CSV text into rows with libcsv and quotes single fields for writing. csvRows drives the
 * parser line by line, and the parser calls back into a CsvCollector, which gathers fields until a
 * row ends. The loop and the callbacks share rowStart and rowEnded, through which a row spread
 * over several lines keeps its first line number.
 */
#include "NorvSyncLib/import/CsvRows.hpp"

#include "NorvSyncLib/import/CellText.hpp"

#include <csv.h>

#include <algorithm>

namespace norv {
namespace {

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
        // A moved-from vector has no promised content, so it is cleared before the next row's
        // fields arrive.
        collector.fields.clear();
        collector.rowEnded = true;
    }
};

}  // namespace

// libcsv is fed one physical line at a time, so that each row knows the line it starts on and a
// quoting error names its line. After an error the parser starts afresh on the next line.
std::vector<CsvRow> csvRows(const std::string& content, char delimiter, std::vector<BadRow>& badRows) {
    csv_parser parser;
    auto start = [&] {
        // CSV_STRICT_FINI makes csv_fini fail on a quote still open at the end, which would
        // otherwise pass as an ordinary last field.
        csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI);
        csv_set_delim(&parser, static_cast<unsigned char>(delimiter));
    };
    start();
    CsvCollector collector;
    bool inRow = false;
    size_t line = 0;
    for (size_t at = 0; at < content.size();) {
        const size_t end = std::min(content.find('\n', at), content.size() - 1) + 1;
        ++line;
        if (!inRow) collector.rowStart = line;
        collector.rowEnded = false;
        const size_t length = end - at;
        // csv_parse returns how many bytes it took; fewer than given means an error.
        if (csv_parse(&parser, content.data() + at, length, CsvCollector::onField, CsvCollector::onRow, &collector) !=
            length) {
            badRows.push_back({collector.rowStart, std::string("not valid CSV: ") + csv_strerror(csv_error(&parser))});
            csv_free(&parser);
            start();
            // Fields read before the error would otherwise become the first fields of the next
            // row.
            collector.fields.clear();
            inRow = false;
        } else {
            // A blank line between rows yields no row and must not open one, but within a quoted
            // field it leaves the row open.
            const bool blank = trimmed(std::string_view(content).substr(at, length)).empty();
            inRow = !collector.rowEnded && (inRow || !blank);
        }
        at = end;
    }
    // This also delivers the last row when the text does not end in a line break.
    if (csv_fini(&parser, CsvCollector::onField, CsvCollector::onRow, &collector) != 0) {
        badRows.push_back({collector.rowStart, "not valid CSV: a quoted field is not closed"});
    }
    csv_free(&parser);
    return std::move(collector.rows);
}

std::string csvQuoted(const std::string& field) {
    // The comma is the one delimiter checked, matching what appendCsvRow writes. Inner quotes are
    // doubled: a"b becomes "a""b".
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace norv
