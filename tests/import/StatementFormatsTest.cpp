// Statements in the formats banks and finance programs offer besides CSV (OFX 1.x and 2.x, QFX,
// camt.053, QIF), read from the samples in tests/import/samples: the records each gives, the
// bank's own identifiers as keys (an overlapping statement finds the same records), and input
// that cannot be read named.

#include "NorvSyncLib/import/ImportFormats.hpp"

#include "Samples.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

namespace norv {
namespace {

using test::sample;

// Lets the content choose the format, as an import without a stated format would, then parses it.
// Each bad row becomes a non-fatal failure naming its line, so a test that calls this also asserts
// that the sample has no bad rows, and still gets the records to compare.
ImportFile read(const std::string& name) {
    const std::string content = sample(name);
    ImportFile file = readImportFile(content, importFormatOf(content), {});
    for (const auto& bad : file.badRows) ADD_FAILURE() << name << " line " << bad.line << ": " << bad.reason;
    return file;
}

// "date amount type account | desc | raw | cat/sub | balance" of each record.
std::vector<std::string> shown(const ImportFile& file) {
    std::vector<std::string> lines;
    for (const auto& imported : file.records) {
        const auto& r = imported.record;
        std::ostringstream line;
        // The stream prints amounts with up to six significant digits and no trailing zeros (2500,
        // -45.1), while std::to_string gives the balance six decimals (3387.660000). The expected
        // texts rely on both. A record without a balance shows "-", which keeps it apart from a
        // balance of zero.
        line << r.date << " " << r.amount << " " << r.type << " " << r.account << " | " << r.desc << " | " << r.raw << " | "
             << r.cat << "/" << r.sub << " | " << (r.balance ? std::to_string(*r.balance) : "-");
        lines.push_back(line.str());
    }
    return lines;
}

TEST(StatementFormats, TheFormatIsFoundFromTheContent) {
    // The list's element type is deduced from the first entry, which is why only that one spells
    // out std::pair; the bare braces after it convert to the same type.
    for (auto [name, format] : {std::pair{"statement-1x.ofx", "ofx"}, {"statement-2x.ofx", "ofx"}, {"card.qfx", "ofx"},
                                {"statement.camt053.xml", "camt"}, {"program.qif", "qif"}, {"us-comma.csv", "csv"},
                                {"pipe-bom.csv", "csv"}}) {
        EXPECT_EQ(importFormatOf(sample(name)), format) << name;
    }
    EXPECT_EQ(importFormatOf("[{\"date\":\"2024-01-01\"}]"), "json");
}

TEST(StatementFormats, OfxAndQfxGiveTheBanksRecordsWithItsIdentifiers) {
    const ImportFile march = read("statement-1x.ofx");
    // The bank's balance belongs to the last record alone; the two before it show "-".
    EXPECT_EQ(shown(march), (std::vector<std::string>{
                                "2024-03-05 -12.34 POS 000111222 | CORNER BAKERY | CARD 1234 | / | -",
                                "2024-03-15 2500 DIRECTDEP 000111222 | ACME PAYROLL | ACME PAYROLL | / | -",
                                "2024-03-20 -100 CHECK 000111222 | CHECK 1001 | CHECK 1001 | / | 3387.660000"}));
    // The next statement repeats the check: the same FITID makes the same record.
    const ImportFile april = read("statement-2x.ofx");
    ASSERT_EQ(april.records.size(), 2u);
    EXPECT_EQ(april.records[0].record.uuid, march.records[2].record.uuid);
    // Guards against keys that match for some reason other than the identifier: a different
    // transaction in April must not get the check's key.
    EXPECT_NE(april.records[1].record.uuid, march.records[2].record.uuid);
    EXPECT_EQ(april.records[1].record.balance, std::nullopt) << "the balance is as of a day before it";

    EXPECT_EQ(shown(read("card.qfx")), (std::vector<std::string>{
                                           "2024-05-07 -45.1 DEBIT 4111222233334444 | FUEL STATION | FUEL STATION | / | -",
                                           "2024-05-20 200 CREDIT 4111222233334444 | PAYMENT THANK YOU | PAYMENT THANK YOU | / | "
                                           "-845.100000"}));
}

// Builds an OFX 1.x statement holding transactions first up to but not including end. Everything
// in a transaction follows from n alone, so number 1999 reads the same in a long statement as in
// one of its own: amount -2000.00, FITID T1999. Numbers below 4000 are dated 1 June and the rest 2
// July, which gives the balance a latest day to attach to. The MEMO spans two lines and NAME ends
// in spaces.
std::string ofxStatement(int first, int end) {
    std::string ofx = "OFXHEADER:100\r\nDATA:OFXSGML\r\nVERSION:102\r\n\r\n<OFX>\r\n<BANKMSGSRSV1>\r\n<STMTTRNRS>\r\n"
                      "<STMTRS>\r\n<CURDEF>EUR\r\n<BANKACCTFROM>\r\n<BANKID>1\r\n<ACCTID>77\r\n<ACCTTYPE>CHECKING\r\n"
                      "</BANKACCTFROM>\r\n<BANKTRANLIST>\r\n<DTSTART>20240101\r\n<DTEND>20241231\r\n";
    for (int n = first; n < end; ++n) {
        ofx += "<STMTTRN>\r\n<TRNTYPE>DEBIT\r\n<DTPOSTED>2024" + std::string(n < 4000 ? "0601" : "0702") +
               "\r\n<TRNAMT>-" + std::to_string(n + 1) + ".00\r\n<FITID>T" + std::to_string(n) + "\r\n<NAME>SHOP " +
               std::to_string(n) + "  \r\n<MEMO>CARD 1234\r\nREF " + std::to_string(n) + "\r\n</STMTTRN>\r\n";
    }
    return ofx + "</BANKTRANLIST>\r\n<LEDGERBAL>\r\n<BALAMT>12.34\r\n<DTASOF>20240731\r\n</LEDGERBAL>\r\n</STMTRS>\r\n"
                 "</STMTTRNRS>\r\n</BANKMSGSRSV1>\r\n</OFX>\r\n";
}

// A statement longer than the pieces it is read in: every transaction once, in order, each as a
// statement of that transaction alone reads it (texts with line breaks in them too), and the
// balance on the latest.
TEST(StatementFormats, ALongOfxStatementIsReadWhole) {
    constexpr int kTransactions = 4500;
    const ImportFile file = readImportFile(ofxStatement(0, kTransactions), "ofx", {});
    ASSERT_EQ(file.records.size(), static_cast<size_t>(kTransactions));
    // ASSERT stops at the first wrong record instead of reporting thousands after one slip in the
    // order. The amounts are whole numbers, so comparing them exactly as doubles is sound.
    for (int n = 0; n < kTransactions; ++n) ASSERT_EQ(file.records[n].record.amount, -(n + 1)) << n;
    for (int n : {0, 1999, 2000, 4499}) {
        // Copied by value because the file it comes from is a temporary; a reference obtained
        // through at(0) would dangle after this line.
        const TransactionDTO alone = readImportFile(ofxStatement(n, n + 1), "ofx", {}).records.at(0).record;
        const TransactionDTO& inLong = file.records[n].record;
        // The balance is left out of the comparison since it depends on a record's place in the
        // statement, not on the transaction itself.
        EXPECT_EQ(std::tie(inLong.uuid, inLong.date, inLong.desc, inLong.raw, inLong.type),
                  std::tie(alone.uuid, alone.date, alone.desc, alone.raw, alone.type));
        // The comparison above would also pass if both readings dropped the second line of the
        // memo, so the text after the line break is looked for separately.
        EXPECT_NE(alone.raw.find("REF " + std::to_string(n)), std::string::npos) << alone.raw;
    }
    EXPECT_EQ(file.records.back().record.balance, 12.34);
    // Number 3999 is the last one dated 1 June, so it gets no balance although the statement has
    // one.
    EXPECT_EQ(file.records[3999].record.balance, std::nullopt);
    EXPECT_EQ(file.found.front(), "OFX statement(s): 1, 4500 transactions");
}

TEST(StatementFormats, CamtBooksEachBatchTransactionAndReversalAndPassesOverPending) {
    const ImportFile file = read("statement.camt053.xml");
    const std::string account = "DE89370400440532013000";
    // The two records of 10 June come from one batch and are listed apart, -120 and -180. The
    // reversal of 12 June is a credit of 49.9 that offsets the debit of 3 June.
    EXPECT_EQ(shown(file),
              (std::vector<std::string>{
                  "2024-06-03 -49.9 DEBIT " + account + " | Telekom Deutschland | Telekom Deutschland / Rechnung 2024-05 Kundennr 42 | / | -",
                  "2024-06-10 -120 DEBIT " + account + " | Landlord Ltd | Landlord Ltd / Garage June | / | -",
                  "2024-06-10 -180 DEBIT " + account + " | Insurance AG | Insurance AG / Policy 77 | / | -",
                  "2024-06-12 49.9 CREDIT " + account + " | Reversal: Rueckbuchung Lastschrift | Reversal: Rueckbuchung Lastschrift | / | -",
                  "2024-06-28 2500 CREDIT " + account + " | Arbeitgeber GmbH | Arbeitgeber GmbH / Gehalt Juni | / | -"}));
    // A pending entry is reported as a note about the file, not as a bad row; a bad row would
    // already have failed inside read.
    EXPECT_EQ(file.found.back(), "1 entries not booked yet, passed over");
    EXPECT_EQ(read("statement.camt053.xml").records[4].record.uuid, file.records[4].record.uuid) << "derived, stable";
    EXPECT_NE(file.records[1].record.uuid, file.records[2].record.uuid);
}

TEST(StatementFormats, QifSectionsAccountsAndCategories) {
    // A category with a subcategory is split in two (Food/Groceries), one without leaves the
    // second part empty, and the transfer gets neither. Where raw has no text of its own in the
    // expected records, it equals the description.
    EXPECT_EQ(shown(read("program.qif")), (std::vector<std::string>{
                                              "2024-01-05 -4.5 DEBIT Everyday | Corner Bakery | Card payment | Food/Groceries | -",
                                              "2024-01-13 2500 CREDIT Everyday | Acme Inc | Acme Inc | Salary/ | -",
                                              "2024-02-01 -300 DEBIT Everyday | Transfer to savings | Transfer to savings | / | -"}));
}

TEST(StatementFormats, InputThatCannotBeReadIsNamed) {
    // Folds the three outcomes into one text: "read" for a clean file, the first bad row with its
    // line, or the message of an ImportError that refused the whole file. Any other exception
    // escapes and fails the test. The return type is spelled out because the branches return
    // different types.
    const auto refusal = [](const std::string& content, const std::string& format) -> std::string {
        try {
            const ImportFile file = readImportFile(content, format, {});
            return file.badRows.empty() ? "read" : "line " + std::to_string(file.badRows[0].line) + ": " + file.badRows[0].reason;
        } catch (const ImportError& error) {
            return error.what();
        }
    };
    EXPECT_EQ(refusal("<?xml version=\"1.0\"?>\n<Document>\n<BkToCstmrStmt>\n</Document>\n", "camt"),
              "the file is not well-formed XML (line 4: Start-end tags mismatch)");
    EXPECT_EQ(refusal("<Document><BkToCstmrStmt/></Document>", "camt"),
              "the file holds no bank-to-customer statement (Document/BkToCstmrStmt/Stmt)");
    EXPECT_EQ(refusal("<Document><BkToCstmrStmt><Stmt>\n<Ntry><Amt>1.00</Amt><CdtDbtInd>DBIT</CdtDbtInd></Ntry>"
                      "</Stmt></BkToCstmrStmt></Document>", "camt"),
              "line 2: the entry has no booking day (BookgDt/Dt)");
    EXPECT_EQ(refusal("OFXHEADER:100\n\n<OFX>\n</OFX>\n", "ofx"), "the file holds no OFX bank or card statement");
    EXPECT_EQ(refusal("!Type:Invst\nD1/1/24\nT5\n^\n", "qif"), "the file has no bank, card, cash or account section with records");
    // The bad record is named by the line it starts on: the D line is 2, the section header 1 and
    // the closing ^ 4.
    EXPECT_EQ(refusal("!Type:Bank\nD1/1/24\nPNo amount\n^\n", "qif"), "line 2: the record has no amount (T)");
}

}  // namespace
}  // namespace norv
