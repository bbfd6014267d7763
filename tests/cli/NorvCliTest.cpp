// The real `norv` binary against the real daemon, each with a temporary HOME: what a person or a
// script sees, and the exit statuses they act on.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/NorvRun.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace norv {
namespace {

using test::DaemonProcess;
using test::NorvRun;
using test::runNorv;
using test::TempHome;
using namespace std::chrono_literals;

// In capitals, while the record below spells the same uuid in small letters. The steps that find
// the record by this key, and read it back in this form, therefore also check that case does not
// matter.
constexpr const char* kKey = "6F1C0D2E-AB12-4CDE-8F00-0123456789AB";
constexpr const char* kRecord =
    R"({"uuid":"6f1c0d2e-ab12-4cde-8f00-0123456789ab","date":"2024-03-07","raw":"CARD 07/03 BAKERY","desc":"Bakery",)"
    R"("amount":-4.5,"account":"Main","cat":"Food","sub":"Bakery","tags":["daily"],"type":"DEBIT","needsReview":false,)"
    R"("importedAt":"","modifiedAt":""})";
// The session steps repeat this id as a literal, so a change here has to be made there too.
constexpr const char* kSession =
    R"({"id":"5E55A0B1-0000-4000-8000-000000000001","name":"March review","status":"active","notes":"","createdAt":"2024-03-01T10:00:00.000Z",)"
    R"("updatedAt":"2024-03-01T10:00:00.000Z","steps":[]})";

// GoogleTest builds a new fixture for each test, so each one starts with an empty home and its own
// daemon, and no records pass from one test to another.
class NorvCli : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a daemon that did not come up
    // is reported once rather than by each command.
    void SetUp() override { ASSERT_TRUE(daemon.waitUntilReady()); }

    // Runs in the same home as the daemon, which is how norv finds the socket without --socket.
    NorvRun norv(const std::vector<std::string>& arguments, const std::string& input = "") {
        return runNorv(home.path(), arguments, input);
    }

    // Binary mode keeps the bytes exactly as the test spells them, line ends included. The stream
    // is a temporary and closes at the end of its statement, so the content is written before a
    // command reads the file.
    std::string writeFile(const std::string& name, const std::string& content) {
        const std::string path = home.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Decodes the first line of the output. Without a line break find returns npos, and substr
    // then takes the whole text.
    std::optional<Response> answer(const NorvRun& run) { return decodeResponse(run.out.substr(0, run.out.find('\n'))); }

    // Asks the daemon through a separate stats command. A missing or undecodable answer gives -1,
    // so it cannot pass for an empty store in a check against 0.
    std::int64_t storedCount() {
        auto stats = answer(norv({"stats"}));
        return stats && stats->result && stats->result->stats ? stats->result->stats->totalCount : -1;
    }

    // Declared before the daemon because members are initialised in this order and the daemon
    // needs the path. Destruction runs backwards, so the daemon goes before its directory does.
    TempHome home;
    DaemonProcess daemon{home.path()};
};

// Each step runs after the ones before it, against the same daemon.
TEST_F(NorvCli, EachSubcommandDoesItsWorkAndEndsWithItsStatus) {
    struct Step {
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string inOutput;  // a part of standard output (standard error when the status is not 0)
    };
    // The order matters: the upsert supplies the record that the reads, the stats and the change
    // log expect, and the deletes come near the end. The delete with two uuids ends with status 1
    // for the unknown one, and the get after it shows that the known one was deleted all the same.
    // Steps without --table expect JSON lines, because the output is captured rather than shown on
    // a terminal.
    const std::vector<Step> steps = {
        {{"ping"}, "", 0, "{\"id\":1,\"result\":{\"ok\":true}}\n"},
        {{"upsert", kRecord}, "", 0, "{\"id\":1,\"result\":{\"ok\":true}}"},
        {{"get", kKey}, "", 0, "\"desc\":\"Bakery\",\"amount\":-4.5"},
        {{"--table", "get", kKey}, "", 0, "amount       -4.50\n"},
        {{"get", "6F1C0D2E-AB12-4CDE-8F00-000000000000"}, "", 1, "norv: Not found"},
        {{"list", "--search", "bakery", "--from", "2024-03-01"}, "", 0, "\"count\":1"},
        {{"list", "--category", "Rent"}, "", 0, "{\"id\":1,\"result\":{\"transactions\":[],\"count\":0}}"},
        {{"--table", "list"}, "", 0, "2024-03-07   -4.50  Main     Food / Bakery  Bakery       " + std::string(kKey)},
        {{"stats"}, "", 0, "\"totalCount\":1,\"totalDebits\":-4.5"},
        {{"--table", "stats"}, "", 0, "dates        2024-03-07 to 2024-03-07"},
        {{"call", "stats"}, "", 0, "{\"id\":1,\"result\":{\"stats\":{\"totalCount\":1"},
        {{"changes"}, "", 0, "\"kind\":\"transaction\",\"key\":\"" + std::string(kKey) + "\",\"deleted\":false,\"source\":\"client\"}]"},
        {{"--table", "changes", "--since", "0"}, "", 0, "1 change; read on with --since "},
        {{"call", "get", "{\"uuid\":\"nope\"}"}, "", 1, "norv: "},
        {{"call", "get", "{not json"}, "", 2, "PARAMS is not one JSON object"},
        {{"sessions", "upsert", "-"}, kSession, 0, "{\"id\":1,\"result\":{\"ok\":true}}"},
        {{"sessions", "list"}, "", 0, "\"name\":\"March review\""},
        {{"--table", "sessions", "get", "5E55A0B1-0000-4000-8000-000000000001"}, "", 0, "name     March review"},
        {{"sessions", "delete", "5E55A0B1-0000-4000-8000-000000000001"}, "", 0, "{\"ok\":true}"},
        {{"sessions", "get", "5E55A0B1-0000-4000-8000-000000000001"}, "", 1, "Not found"},
        {{"delete", kKey, "6F1C0D2E-AB12-4CDE-8F00-000000000000"}, "", 1, "6F1C0D2E-AB12-4CDE-8F00-000000000000: Not found"},
        {{"get", kKey}, "", 1, "Not found"},
        {{"upsert", "{\"uuid\":\"x\"}"}, "", 2, "not a transaction record"},
    };
    for (const auto& step : steps) {
        const NorvRun run = norv(step.arguments, step.input);
        // A label for failure messages, made of the first two arguments; the guard is for steps
        // such as ping that have one.
        const std::string where = step.arguments[0] + " " + (step.arguments.size() > 1 ? step.arguments[1] : "");
        EXPECT_EQ(run.status, step.status) << where << "\nout: " << run.out << "\nerr: " << run.err;
        // Errors go to standard error and answers to standard output, so the expected status
        // decides which of the two is searched.
        EXPECT_NE((step.status == 0 ? run.out : run.err).find(step.inOutput), std::string::npos)
            << where << "\nout: " << run.out << "\nerr: " << run.err;
    }
}

TEST_F(NorvCli, StatusNamesThePidTheFilesAndTheStatistics) {
    const NorvRun run = norv({"status"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"pid\":" + std::to_string(daemon.pid())), std::string::npos) << run.out;
    // Encoded the way the answer spells it, quotes and escapes included, so the comparison holds
    // for a path with characters that JSON escapes.
    std::string storeText = encodeText(home.storePath());
    EXPECT_NE(run.out.find("\"store\":" + storeText), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"stats\":{\"totalCount\":0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"mirror\":{\"configured\":false}"), std::string::npos) << run.out;
}

// A bank export: quoted fields with delimiters, quotes and line breaks in them, a byte-order
// mark, a decimal comma, a day-first date format, headers mapped by flags, a blank line, and a
// bad row reported by its line.
TEST_F(NorvCli, CsvImportReadsQuotingMapsColumnsAndReportsBadRows) {
    const std::string csv =
        "\xEF\xBB\xBF" "Buchungstag;Text;Betrag;cat\r\n"
        "07.03.2024;\"CARD; \"\"Corner\"\" BAKERY\";-4,50;Food\r\n"
        "07.03.2024;\"CARD; \"\"Corner\"\" BAKERY\";-4,50;Food\r\n"
        "\r\n"
        "08.03.2024;\"SALARY\r\nMARCH\";1.234,56;Income\r\n"
        "09.03.2024;BROKEN;12,x;\r\n"
        "31.02.2024;NO SUCH DAY;1,00;\r\n";
    const std::string path = writeFile("export.csv", csv);
    // The cat column is left unmapped on purpose: its header is already a field name, and the
    // category checked below shows that it is found that way.
    const std::vector<std::string> import = {"import",          path, "--delimiter", ";", "--decimal-comma",
                                             "--date-format",   "%d.%m.%Y", "--map", "date=Buchungstag",
                                             "--map", "raw=Text", "--map", "amount=Betrag"};
    // Without --skip-bad-rows one bad row refuses the whole file. Both bad rows are named in the
    // same run, and the good rows before them are not stored either.
    NorvRun refused = norv(import);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("line 7: amount \"12,x\" is not a number"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("line 8: date \"31.02.2024\" does not match"), std::string::npos) << refused.err;
    EXPECT_EQ(storedCount(), 0) << "a refused import wrote something";

    auto withSkipping = import;
    withSkipping.push_back("--skip-bad-rows");
    NorvRun first = norv(withSkipping);
    ASSERT_EQ(first.status, 0) << first.err;
    // Seven data lines make five rows: three good ones are added, and the two bad ones are counted
    // as skipped.
    EXPECT_EQ(first.out, "{\"added\":3,\"updated\":0,\"unchanged\":0,\"skipped\":2,\"failed\":0}\n");
    NorvRun listed = norv({"list"});
    auto records = answer(listed)->result->transactions.value();
    ASSERT_EQ(records.size(), 3u);
    // The list is newest first, so the salary of 8 March leads and the two equal payments of 7
    // March follow. Its line break survives as the two bytes the file had.
    EXPECT_EQ(records[0].raw, "SALARY\r\nMARCH");
    EXPECT_EQ(records[0].amount, 1234.56);
    // The file has no type column; the import supplied CREDIT for this positive amount.
    EXPECT_EQ(records[0].type, "CREDIT");
    EXPECT_EQ(records[1].raw, "CARD; \"Corner\" BAKERY");
    EXPECT_EQ(records[1].amount, -4.5);
    EXPECT_EQ(records[1].cat, "Food");
    EXPECT_NE(records[1].uuid, records[2].uuid) << "two equal payments on one day are two records";

    // The same file again finds all three records, the two equal payments included. Rows must
    // therefore be recognised in a repeatable way, or this run would add them once more.
    NorvRun again = norv(withSkipping);
    EXPECT_EQ(again.out, "{\"added\":0,\"updated\":0,\"unchanged\":3,\"skipped\":2,\"failed\":0}\n") << again.err;
    EXPECT_EQ(storedCount(), 3);
}

// Every sample bank export (CSV, OFX, QFX, camt.053, QIF) imports without flags, and a second
// time adds nothing; --dry-run
// shows what was found and the first records, and writes nothing.
TEST_F(NorvCli, BankExportsImportWithoutFlagsOnce) {
    const std::string samples = std::string(NORVSYNC_SOURCE_DIR) + "/tests/import/samples/";
    // A dry run goes first, while the store is empty, so that the count of 0 after it means
    // something. The expected name is spelled in UTF-8 bytes, where C3 A9 is one accented letter.
    const NorvRun dry = norv({"--table", "import", samples + "de-semicolon-1252.csv", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("header on line 4"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Caf\xC3\xA9 M\xC3\xBCller"), std::string::npos) << dry.out;
    EXPECT_EQ(storedCount(), 0) << "a dry run wrote";
    // Builds the exact line expected from an import in which no record is updated, skipped or
    // failed.
    const auto summary = [](int added, int unchanged) {
        return "{\"added\":" + std::to_string(added) + ",\"updated\":0,\"unchanged\":" + std::to_string(unchanged) +
               ",\"skipped\":0,\"failed\":0}\n";
    };
    // file, added by the first import (the second OFX statement repeats one of the first's).
    int total = 0;
    // The order matters for the two OFX statements. The second holds two records, one of them
    // already stored by the first, so its first import gives added 1 and unchanged 2 - 1 = 1, and
    // its second gives unchanged 2. The first entry names std::tuple so that the braces of the
    // others have a type to convert to.
    for (auto [file, added, count] :
         {std::tuple{"us-comma.csv", 3, 3}, {"de-semicolon-1252.csv", 3, 3}, {"uk-debit-credit.csv", 3, 3},
          {"program-tab.tsv", 2, 2}, {"fr-quoted.csv", 2, 2}, {"pipe-bom.csv", 2, 2}, {"statement-1x.ofx", 3, 3},
          {"statement-2x.ofx", 1, 2}, {"card.qfx", 2, 2}, {"statement.camt053.xml", 5, 5}, {"program.qif", 3, 3}}) {
        const NorvRun first = norv({"import", samples + file});
        EXPECT_EQ(first.out, summary(added, count - added)) << file << "\n" << first.err;
        const NorvRun again = norv({"import", samples + file});
        EXPECT_EQ(again.out, summary(0, count)) << file << "\n" << again.err;
        total += added;
    }
    // The added column sums to 29, so a record lost or merged between the files would show here.
    EXPECT_EQ(storedCount(), total);
    // When the dates can be read in two ways the import does not choose; it ends with the usage
    // status and names the flag that settles the question.
    const NorvRun ambiguous = norv({"import", samples + "ambiguous-dates.csv"});
    EXPECT_EQ(ambiguous.status, 2);
    EXPECT_NE(ambiguous.err.find("--date-format %m/%d/%Y"), std::string::npos) << ambiguous.err;
}

// A report per month and category: the daemon's line into a pipe, CSV with --csv, and on a
// terminal a line per group with bars of spending and income.
TEST_F(NorvCli, ReportGroupsSumsAndDrawsBars) {
    // The amounts are chosen so that the sums are exact: the two March payments for food, -10.25
    // and -4.75, make -15.
    const std::string path = writeFile("r.csv", "date,raw,amount,cat\n2024-03-07,SHOP,-10.25,Food\n2024-03-20,SHOP,-4.75,Food\n"
                                                "2024-03-25,PAY,1000,Salary\n2024-04-02,SHOP,-20,Food\n");
    ASSERT_EQ(norv({"import", path}).status, 0);
    const NorvRun json = norv({"report", "--by", "month,category"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"id\":1,\"result\":{\"report\":["
              "{\"month\":\"2024-03\",\"category\":\"Food\",\"debits\":-15,\"credits\":0,\"debitCount\":2,\"creditCount\":0},"
              "{\"month\":\"2024-03\",\"category\":\"Salary\",\"debits\":0,\"credits\":1000,\"debitCount\":0,\"creditCount\":1},"
              "{\"month\":\"2024-04\",\"category\":\"Food\",\"debits\":-20,\"credits\":0,\"debitCount\":1,\"creditCount\":0}]}}\n");
    // The range starts on 10 March and leaves out the payment of -10.25, so Food is -4.75 - 20 =
    // -24.75 from two payments. The CSV form writes two decimals and ends its lines with CR LF.
    const NorvRun csv = norv({"report", "--by", "category", "--from", "2024-03-10", "--csv"});
    EXPECT_EQ(csv.out, "category,debits,credits,debitCount,creditCount\r\nFood,-24.75,0.00,2,0\r\nSalary,0.00,1000.00,0,1\r\n");
    // --table forces the chart although the output is a pipe. The bars of full blocks must be
    // there, but no escape sequence that would colour them.
    const NorvRun chart = norv({"--table", "report"});
    ASSERT_EQ(chart.status, 0) << chart.err;
    EXPECT_NE(chart.out.find("2024-03"), std::string::npos) << chart.out;
    EXPECT_NE(chart.out.find("\u2588\u2588\u2588"), std::string::npos) << chart.out;
    EXPECT_EQ(chart.out.find("\x1b["), std::string::npos) << "colour into a pipe";
    // Refused by the option's list of permitted values while the arguments are parsed.
    EXPECT_EQ(norv({"report", "--by", "week"}).status, 2);
}

// A category set after the import survives importing the file again when the file has no
// category column; a file with a new description updates the same record.
TEST_F(NorvCli, ReimportKeepsFieldsTheFileDoesNotHave) {
    const std::string path = writeFile("a.csv", "date,raw,amount\n2024-03-07,SHOP,-10\n");
    ASSERT_EQ(norv({"import", path}).status, 0);
    // Reads the stored record, changes one field and sends the whole record back, so its uuid
    // stays the same and the upsert replaces it.
    auto record = answer(norv({"list"}))->result->transactions->at(0);
    record.cat = "Groceries";
    std::string line;
    appendRecord(line, record);
    ASSERT_EQ(norv({"upsert", line}).status, 0);

    // Counted as unchanged although the stored category differs from what the file yields: a
    // column that the file lacks takes no part in the comparison.
    EXPECT_EQ(norv({"import", path}).out, "{\"added\":0,\"updated\":0,\"unchanged\":1,\"skipped\":0,\"failed\":0}\n");
    EXPECT_EQ(answer(norv({"list"}))->result->transactions->at(0).cat, "Groceries");
    // The same payment with one more column. It must match the stored record despite the new
    // description, update that field, and still leave the category alone.
    const std::string described = writeFile("c.csv", "date,raw,amount,desc\n2024-03-07,SHOP,-10,Corner shop\n");
    EXPECT_EQ(norv({"import", described}).out, "{\"added\":0,\"updated\":1,\"unchanged\":0,\"skipped\":0,\"failed\":0}\n");
    const auto updated = answer(norv({"list"}))->result->transactions->at(0);
    EXPECT_EQ(updated.desc, "Corner shop");
    EXPECT_EQ(updated.cat, "Groceries");

    // JSON records without a uuid are found again the same way; one whose uuid is wrong is a bad row.
    const std::string json = writeFile("b.json",
        R"({"date":"2024-03-08","raw":"KIOSK","desc":"","amount":-2,"account":"","cat":"","sub":"","tags":[],)"
        R"("type":"DEBIT","needsReview":false,"importedAt":"","modifiedAt":""})" "\n"
        R"({"uuid":5,"date":"2024-03-08","raw":"KIOSK","desc":"","amount":-2,"account":"","cat":"","sub":"",)"
        R"("tags":[],"type":"DEBIT","needsReview":false,"importedAt":"","modifiedAt":""})" "\n");
    // The first object is added. The second has a number where the uuid should be a string, so it
    // is skipped rather than treated as a record without a uuid.
    EXPECT_EQ(norv({"import", json, "--skip-bad-rows"}).out,
              "{\"added\":1,\"updated\":0,\"unchanged\":0,\"skipped\":1,\"failed\":0}\n");
    EXPECT_EQ(norv({"import", json, "--skip-bad-rows"}).out,
              "{\"added\":0,\"updated\":0,\"unchanged\":1,\"skipped\":1,\"failed\":0}\n");
}

// What export writes, import reads back into an empty store as the same records.
TEST_F(NorvCli, ExportedFilesImportIntoAnotherStoreUnchanged) {
    std::string records;
    // The loop number ends the uuid and sets the day, so the five records fall on 1 to 5 March and
    // their order in a list is definite. The raw text holds a comma, quotes and a line break,
    // which CSV has to quote. The amount -0.00125 would not survive rounding to two decimals.
    for (int n = 0; n < 5; ++n) {
        records += R"({"uuid":"00000000-0000-4000-8000-00000000000)" + std::to_string(n) +
                   R"(","date":"2024-03-0)" + std::to_string(n + 1) + R"(","raw":"Shop, \"quoted\"\nline","desc":"d",)"
                   R"("amount":-1.25e-3,"balance":1e21,"account":"Main","cat":"","sub":"","tags":["a","b"],)"
                   R"("type":"DEBIT","needsReview":true,"importedAt":"","modifiedAt":""})" "\n";
    }
    ASSERT_EQ(norv({"upsert", "-"}, records).status, 0);
    const auto original = answer(norv({"list"}))->result->transactions.value();
    for (const std::string format : {"csv", "ndjson"}) {
        NorvRun exported = norv({"export", "--format", format});
        ASSERT_EQ(exported.status, 0) << exported.err;
        // A new home and daemon for each format, so the second import does not find the records of
        // the first.
        TempHome otherHome;
        DaemonProcess other(otherHome.path());
        ASSERT_TRUE(other.waitUntilReady());
        const std::string path = otherHome.path() + "/out." + (format == "csv" ? "csv" : "json");
        std::ofstream(path, std::ios::binary) << exported.out;
        // Calls runNorv directly, because the fixture's norv() would talk to the first daemon.
        NorvRun imported = runNorv(otherHome.path(), {"import", path});
        EXPECT_EQ(imported.out, "{\"added\":5,\"updated\":0,\"unchanged\":0,\"skipped\":0,\"failed\":0}\n")
            << format << imported.err;
        auto copy = decodeResponse(runNorv(otherHome.path(), {"list"}).out)->result->transactions.value();
        // Fatal, since the loop below uses one index for both lists and must not run past the
        // shorter one.
        ASSERT_EQ(copy.size(), original.size()) << format;
        for (size_t i = 0; i < copy.size(); ++i) {
            EXPECT_EQ(copy[i].uuid, original[i].uuid) << format;
            EXPECT_EQ(copy[i].raw, original[i].raw) << format;
            EXPECT_EQ(copy[i].amount, original[i].amount) << format;
            EXPECT_EQ(copy[i].balance, original[i].balance) << format;
            EXPECT_EQ(copy[i].tags, original[i].tags) << format;
            EXPECT_EQ(copy[i].needsReview, original[i].needsReview) << format;
        }
    }
}

TEST_F(NorvCli, WatchPrintsTheEventOfAForeignCommit) {
    ASSERT_EQ(norv({"upsert", kRecord}).status, 0);
    // This line has to be waited for before the watcher starts. Otherwise the next wait could take
    // it for the watcher's, and the update might be committed before anyone listens.
    ASSERT_TRUE(daemon.waitForOutput("[NorvSync] Client connected"));  // the upsert's
    // DaemonProcess is used here to run norv itself in the background, because watch does not end
    // by itself and runNorv collects a finished run.
    DaemonProcess watch(home.path(), test::ProcessOptions{.program = NORVSYNC_NORV_PATH, .arguments = {"watch"}});
    ASSERT_TRUE(daemon.waitForOutput("[NorvSync] Client connected"));  // the watcher's: events reach it from here
    // Writes to the store through a separate SQLite connection, past the daemon, which therefore
    // has to notice a commit that it did not make.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &other), SQLITE_OK);
    // Waits up to five seconds for a lock held by the daemon instead of failing at once as busy.
    sqlite3_busy_timeout(other, 5000);
    // The column name is quoted because DESC is a keyword in SQL. There is no WHERE clause, as the
    // store holds one record.
    EXPECT_EQ(sqlite3_exec(other, "UPDATE transactions SET \"desc\" = 'elsewhere'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(watch.waitForOutput("{"), "{\"event\":\"sync\"}");
}

TEST_F(NorvCli, BackupWhileServingRestoreOnceStopped) {
    ASSERT_EQ(norv({"upsert", kRecord}).status, 0);
    const std::string copy = home.path() + "/copy.store";
    const NorvRun backup = norv({"backup", copy});
    ASSERT_EQ(backup.status, 0) << backup.err;
    const auto written = answer(backup);
    ASSERT_TRUE(written && written->result && written->result->backup) << backup.out;
    EXPECT_EQ(written->result->backup->path, copy);
    EXPECT_EQ(written->result->backup->transactions, 1);
    // The reported size is compared with the file on disk, so it must be that of the finished
    // copy.
    EXPECT_EQ(written->result->backup->bytes, static_cast<std::int64_t>(std::filesystem::file_size(copy)));
    EXPECT_EQ(std::filesystem::status(copy).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The first copy is still there, so the same name is refused with status 1 and a message that
    // is checked in full.
    const NorvRun again = norv({"--table", "backup", copy});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "norv: " + copy + " exists; name a new file\n");
    const NorvRun shown = norv({"--table", "backup", home.path() + "/second.store"});
    EXPECT_NE(shown.out.find("Backed up 1 transaction and 0 sessions to " + home.path() + "/second.store ("),
              std::string::npos) << shown.out;

    // Deleted after the backup was made, so finding the record at the end can come from nothing
    // but the restore.
    ASSERT_EQ(norv({"delete", kKey}).status, 0);
    const NorvRun refused = norv({"restore", copy});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("stop it (systemctl --user stop norvsync) and restore again"), std::string::npos) << refused.err;

    // Restoring needs a stopped daemon. Waiting for the exit matters because the signal merely
    // asks for it, and the restores below would otherwise race with the shutdown.
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.waitForExit(), 0);
    // A file that is not a store gives the usage status, unlike the running daemon above, which
    // gave status 1.
    EXPECT_EQ(norv({"restore", writeFile("notes.txt", "not a store")}).status, 2);
    const NorvRun restored = norv({"--table", "restore", copy});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.out.find("Restored 1 transaction and 0 sessions from " + copy), std::string::npos) << restored.out;
    // The store that was replaced is kept beside the new one under this name.
    EXPECT_TRUE(std::filesystem::exists(home.storePath() + ".before-restore"));

    // A second daemon over the same home serves the restored file. It must announce that the store
    // is a copy before the record is read back through it.
    DaemonProcess restarted(home.path());
    EXPECT_TRUE(restarted.waitForOutput("[NorvSync] The store file is a copy of another"));
    ASSERT_TRUE(restarted.waitUntilReady());
    EXPECT_NE(norv({"get", kKey}).out.find("\"desc\":\"Bakery\""), std::string::npos);
}

// Without a daemon: status 3 and a hint; a daemon that never answers: status 4 within --timeout;
// bad arguments: status 2; help and version: 0.
TEST(NorvCliAlone, ExitStatusesWithoutAnAnsweringDaemon) {
    // A plain test without the fixture, so no daemon runs in this home.
    TempHome home;
    NorvRun none = runNorv(home.path(), {"list"});
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("no NorvSync daemon at " + home.socketPath()), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("Start one with"), std::string::npos) << none.err;
    EXPECT_EQ(runNorv(home.path(), {"status"}).status, 3);

    // Listens but never accepts: connecting succeeds, no answer comes.
    const std::string silent = home.path() + "/silent.sock";
    // For a Unix stream socket the kernel completes the connection once the listener has room in
    // its queue, even if nothing accepts it. The wait that runs out is therefore the one for the
    // answer.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, silent.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // 0.3 seconds becomes 300 ms, which keeps the test short.
    NorvRun waited = runNorv(home.path(), {"--socket", silent, "--timeout", "0.3", "ping"});
    EXPECT_EQ(waited.status, 4);
    EXPECT_NE(waited.err.find("timed out"), std::string::npos) << waited.err;
    ::close(listener);

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string inOutput;
    };
    // Still no daemon in this home, so a status of 2 also shows that the arguments or the file
    // were refused before one was looked for; otherwise it would be 3. The negative timeout gets
    // through the parser and is refused by contextOf.
    for (const Case& c : std::vector<Case>{{{"frobnicate"}, 2, ""},
                                           {{}, 2, ""},
                                           {{"get"}, 2, "UUID is required"},
                                           {{"list", "--limit", "many"}, 2, ""},
                                           {{"--timeout", "-1", "ping"}, 2, "--timeout must be"},
                                           {{"import", "/nonexistent.csv"}, 2, "cannot read /nonexistent.csv"},
                                           {{"--help"}, 0, "import"},
                                           {{"import", "--help"}, 0, "--decimal-comma"},
                                           {{"sessions", "get", "--help"}, 0, "ID"},
                                           {{"--version"}, 0, "norv 1.0.0"}}) {
        NorvRun run = runNorv(home.path(), c.arguments);
        // The case without arguments has no first element to name, hence the guard.
        EXPECT_EQ(run.status, c.status) << (c.arguments.empty() ? "" : c.arguments[0]) << run.err;
        // Help goes to standard output and errors to standard error, so both are searched
        // together. An empty expected text is found in whatever was printed, which leaves the
        // status as the check for those cases.
        EXPECT_NE((run.out + run.err).find(c.inOutput), std::string::npos) << run.out << run.err;
    }
}

}  // namespace
}  // namespace norv
