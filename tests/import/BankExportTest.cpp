// Bank exports read as they come, without flags: each sample (tests/import/samples, written for
// these tests) becomes the records stated here, and what cannot be read for certain is refused
// with the flag that settles it.

#include "NorvSyncLib/import/CsvRecords.hpp"
#include "NorvSyncLib/import/TextEncoding.hpp"

#include "Samples.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace norv {
namespace {

using test::sample;

// "date | desc | raw | amount | account" of a record.
std::string shown(const TransactionDTO& record) {
    // Stream output keeps six significant digits by default, which is enough for 3456.78 but would
    // show 12345.67 as 12345.7. An empty account leaves the line ending in " | ".
    std::ostringstream text;
    text << record.date << " | " << record.desc << " | " << record.raw << " | " << record.amount << " | " << record.account;
    return text.str();
}

struct BankCase {
    const char* file;
    std::vector<std::string> records;
    std::string found;  // a part of what the reader says it found
};

class BankCsv : public ::testing::TestWithParam<BankCase> {};

TEST_P(BankCsv, ReadsWithoutFlagsIntoTheseRecordsAndTheSameKeysAgain) {
    const BankCase& bank = GetParam();
    const ImportFile file = readCsv(sample(bank.file), {});
    // Reports each rejected row and goes on, so the comparison below still runs.
    for (const auto& bad : file.badRows) ADD_FAILURE() << "line " << bad.line << ": " << bad.reason;
    std::vector<std::string> records;
    for (const auto& imported : file.records) records.push_back(shown(imported.record));
    EXPECT_EQ(records, bank.records);
    // Joined with newlines so that one expected part can span several findings, as the encoding
    // and the delimiter do for pipe-bom.csv.
    std::string found;
    for (const auto& line : file.found) found += line + "\n";
    EXPECT_NE(found.find(bank.found), std::string::npos) << found;
    // Keys are derived from the content: a second reading finds the same records.
    const ImportFile again = readCsv(sample(bank.file), {});
    // Stops before the loop indexes both lists when the counts differ.
    ASSERT_EQ(again.records.size(), file.records.size());
    for (size_t r = 0; r < file.records.size(); ++r) EXPECT_EQ(again.records[r].record.uuid, file.records[r].record.uuid);
}

// In us-comma the date 2024-01-13 settles month first, because 13 cannot be a month; in fr-quoted
// 2024-06-14 settles day first in the same way. Amounts from a debit column come out negative, as
// -23.1 does. Line breaks and quotation marks inside a field stay in the text, CRLF included.
INSTANTIATE_TEST_SUITE_P(
    Samples, BankCsv,
    ::testing::Values(
        BankCase{"us-comma.csv",
                 {"2024-01-05 | CORNER BAKERY | CORNER BAKERY | -4.5 | ",
                  "2024-01-13 | SALARY ACME INC | SALARY ACME INC | 2500 | ",
                  "2024-02-01 | RENT FEBRUARY | RENT FEBRUARY | -1200 | "},
                 "dates %m/%d/%Y, decimal point"},
        BankCase{"de-semicolon-1252.csv",
                 {"2024-03-04 | Café Müller | Kartenzahlung | -12.8 | ",
                  "2024-03-15 | Arbeitgeber GmbH | Gehalt März | 3456.78 | ",
                  "2024-03-28 | Stadtwerke | Abschlag Strom | -1234.56 | "},
                 "Windows-1252 text\ndelimiter \";\", header on line 4\ncolumns: date \"Buchungstag\", raw "
                 "\"Verwendungszweck\", desc \"Auftraggeber / Begünstigter\", amount \"Betrag (EUR)\"\n"
                 "dates %d.%m.%Y, decimal comma"},
        BankCase{"uk-debit-credit.csv",
                 {"2024-04-02 | TESCO STORES | TESCO STORES | -23.1 | ",
                  "2024-04-25 | EMPLOYER LTD | EMPLOYER LTD | 1500 | ",
                  "2024-04-30 | COUNCIL TAX | COUNCIL TAX | -120 | "},
                 "debit \"Debit Amount\", credit \"Credit Amount\""},
        BankCase{"program-tab.tsv",
                 {"2024-05-02 | Bookshop | gift | -18.99 | ", "2024-05-20 | Refund Co |  | 7.5 | "},
                 "delimiter tab"},
        BankCase{"fr-quoted.csv",
                 {"2024-06-03 | PRLV SEPA EDF\r\nREF 2024-06 | PRLV SEPA EDF\r\nREF 2024-06 | -64.2 | ",
                  "2024-06-14 | VIR SALAIRE \"JUIN\" | VIR SALAIRE \"JUIN\" | 2100 | "},
                 "dates %d/%m/%Y, decimal comma"},
        BankCase{"pipe-bom.csv",
                 {"2024-07-01 | Hardware “Store” | Hardware “Store” | -1234.56 | ", "2024-07-09 | Interest | Interest | 0.42 | "},
                 "UTF-8 text\ndelimiter \"|\""}),
    [](const auto& info) {
        // GoogleTest takes letters, digits and underscores in a test name, so us-comma.csv becomes
        // us_comma_csv; two files that map to one name would clash.
        std::string name = info.param.file;
        for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Each doubtful input is read twice: without options it must be refused, and with an option named
// in the message it must give one definite value.
TEST(BankCsvRefusals, WhatReadsTwoWaysNamesTheFlagThatSettlesIt) {
    try {
        readCsv(sample("ambiguous-dates.csv"), {});
        // Reached when nothing was thrown; without it a silent guess would pass the test.
        ADD_FAILURE() << "ambiguous days were read";
    } catch (const ImportError& error) {
        EXPECT_STREQ(error.what(), "the dates of column \"Date\" read two ways: \"03/04/2024\" is 2024-04-03 with "
                                   "--date-format %d/%m/%Y and 2024-03-04 with --date-format %m/%d/%Y");
    }
    CsvOptions dayFirst;
    dayFirst.dateFormat = "%d/%m/%Y";
    EXPECT_EQ(readCsv(sample("ambiguous-dates.csv"), dayFirst).records.at(0).record.date, "2024-04-03");

    try {
        // The quotes keep the comma inside the field, leaving 1234 or 1.234. The date is year
        // first, so the amount is the one doubt.
        readCsv("Date,Description,Amount\n2024-01-02,A,\"1,234\"\n", {});
        ADD_FAILURE() << "an amount that reads two ways was read";
    } catch (const ImportError& error) {
        EXPECT_NE(std::string(error.what()).find("--decimal-comma or --decimal-point"), std::string::npos) << error.what();
    }
    CsvOptions comma;
    comma.decimalComma = true;
    EXPECT_EQ(readCsv("Date,Description,Amount\n2024-01-02,A,\"1,234\"\n", comma).records.at(0).record.amount, 1.234);
}

TEST(TextEncoding, EachEncodingBecomesTheSameUtf8) {
    const std::string cafe = "Caf\xC3\xA9 \xE2\x82\xAC";  // "Café €"
    EXPECT_EQ(decodedText(cafe).text, cafe);
    EXPECT_EQ(decodedText("\xEF\xBB\xBF" + cafe).text, cafe);
    // E9 followed by a space is not valid UTF-8, and 80 is the euro sign in Windows-1252.
    const auto windows = decodedText("Caf\xE9 \x80");
    EXPECT_EQ(windows.text, cafe);
    EXPECT_STREQ(windows.encoding, "Windows-1252");
    // The length is passed because the zero bytes would end a plain C string: 2 bytes of byte
    // order mark and 6 units of 2 bytes make 14. The literal is split since C is a hex digit and
    // would be taken into the escape before it.
    EXPECT_EQ(decodedText(std::string("\xFF\xFE" "C\0a\0f\0\xE9\0 \0\xAC\x20", 14)).text, cafe);
    EXPECT_EQ(decodedText(std::string("\xFE\xFF" "\0C\0a\0f\0\xE9\0 \x20\xAC", 14)).text, cafe);
}

}  // namespace
}  // namespace norv
