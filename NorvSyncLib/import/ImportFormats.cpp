/*
 * Guesses a file's format from its first bytes and hands the content to the reader for a named
 * format. importFormatOf and readImportFile share the format names and nothing else, so a caller
 * may skip the guess and pass a name of its own. A new format needs a branch in both.
 */
#include "NorvSyncLib/import/ImportFormats.hpp"

#include "NorvSyncLib/import/CamtRecords.hpp"
#include "NorvSyncLib/import/CsvRecords.hpp"
#include "NorvSyncLib/import/JsonRecords.hpp"
#include "NorvSyncLib/import/OfxRecords.hpp"
#include "NorvSyncLib/import/QifRecords.hpp"

#include <algorithm>
#include <cctype>

namespace norv {
namespace {

constexpr size_t kSniffedBytes = 4096;

std::string upperStart(const std::string& content) {
    std::string start = content.substr(0, kSniffedBytes);
    // Upper case lets the marks below match in any case; the unsigned char parameter keeps bytes
    // above 127 from reaching toupper as negative values.
    std::transform(start.begin(), start.end(), start.begin(), [](unsigned char c) { return std::toupper(c); });
    return start;
}

}  // namespace

std::string importFormatOf(const std::string& content) {
    const std::string start = upperStart(content);
    // Skips the bytes of a UTF-8 byte order mark along with white space, so that first points at
    // real content.
    const auto first = start.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    if (first == std::string::npos) return "csv";
    if (start[first] == '{' || start[first] == '[') return "json";
    if (start[first] == '!' && (start.compare(first, 6, "!TYPE:") == 0 || start.compare(first, 8, "!ACCOUNT") == 0 ||
                                start.compare(first, 7, "!OPTION") == 0)) {
        return "qif";
    }
    // Searched for anywhere in the sample, as other text may come before the mark, and tested
    // ahead of camt because both can start with "<".
    if (start.find("OFXHEADER") != std::string::npos || start.find("<OFX>") != std::string::npos) return "ofx";
    if (start[first] == '<' && (start.find("CAMT.053") != std::string::npos || start.find("BKTOCSTMRSTMT") != std::string::npos)) {
        return "camt";
    }
    return "csv";
}

ImportFile readImportFile(const std::string& content, const std::string& format, const CsvOptions& options) {
    if (format == "csv") return readCsv(content, options);
    if (format == "json") return readJsonRecords(content);
    if (format == "qif") return readQif(content, options);
    if (format == "ofx") return readOfx(content, options.account);
    if (format == "camt") return readCamt(content, options.account);
    // Names are compared exactly, so "CSV" in capitals ends up here too.
    throw ImportError("no such import format: " + format);
}

}  // namespace norv
