// Bank files into records, without a daemon: every field of the record's table crosses the CSV
// writer and reader, the merge and the comparison; JSON records and derived keys.

#include "NorvSyncLib/import/CsvRecords.hpp"
#include "NorvSyncLib/import/ImportPlan.hpp"
#include "NorvSyncLib/import/JsonRecords.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

// Every field holds a value that differs from a default one and needs quoting or care in CSV.
TransactionDTO everyFieldSet() {
    return {"0C3F2A8E-5B1D-4C7A-9E2F-1A2B3C4D5E6F", "2024-02-29", "CARD \"Corner\", BAKERY", "Bakery\nmorning",
            -1234.5, 99.25, "Joint; account", "Food", "Bread", {"weekly", "cash"}, "DEBIT", true,
            "2024-03-01T10:00:00Z", "2024-03-02T11:00:00Z"};
}

// Each field changed on its own, the way a forgotten field would slip through.
std::vector<TransactionDTO> oneFieldChangedEach(const TransactionDTO& base) {
    std::vector<TransactionDTO> changed;
    forEachField<TransactionDTO>([&](const auto& field) {
        TransactionDTO copy = base;
        auto& member = copy.*field.member;
        using Member = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<Member, std::string>) member += "x";
        else if constexpr (std::is_same_v<Member, double>) member += 1;
        else if constexpr (std::is_same_v<Member, std::optional<double>>) member = member.value_or(0) + 1;
        else if constexpr (std::is_same_v<Member, bool>) member = !member;
        else member.push_back("x");
        changed.push_back(copy);
    });
    return changed;
}

TEST(CsvRecords, WhatIsWrittenReadsBackWithEveryField) {
    const TransactionDTO record = everyFieldSet();
    std::string csv = csvHeader();
    appendCsvRow(csv, record);
    const ImportFile file = readCsv(csv, {});
    ASSERT_TRUE(file.badRows.empty()) << file.badRows[0].reason;
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_TRUE(sameData(file.records[0].record, record));
    // The store's stamps are written out but never taken from a file.
    EXPECT_EQ(file.records[0].record.importedAt, "");
    size_t f = 0;
    forEachField<TransactionDTO>([&](const auto& field) {
        EXPECT_EQ(file.records[0].given.test(f++), field.role != FieldRole::stamp) << field.key;
    });
}

TEST(ImportPlan, SameDataSeesEveryFieldButTheStamps) {
    const TransactionDTO base = everyFieldSet();
    for (const auto& changed : oneFieldChangedEach(base)) {
        const bool stampOnly = changed.importedAt != base.importedAt || changed.modifiedAt != base.modifiedAt;
        EXPECT_EQ(sameData(changed, base), stampOnly);
    }
}

TEST(ImportPlan, MergeTakesTheGivenFieldsAndKeepsTheOthers) {
    const TransactionDTO stored = everyFieldSet();
    ImportRecord imported{3, oneFieldChangedEach(stored)[6], {}};  // the account changed
    imported.given.set(*transactionFieldNamed("account"));
    const TransactionDTO merged = mergedInto(stored, imported);
    EXPECT_EQ(merged.account, stored.account + "x");
    EXPECT_EQ(merged.cat, stored.cat);
    EXPECT_EQ(merged.modifiedAt, "") << "the store stamps the change";
    EXPECT_EQ(merged.uuid, stored.uuid);

    // The same key twice in one file: the second merges into the first; nothing new is unchanged.
    ImportRecord first{1, stored, FieldSet().set()}, again{2, stored, FieldSet().set()};
    const ImportPlan plan = planImport({first, again}, {std::nullopt, std::nullopt}, {false, false});
    ASSERT_EQ(plan.writes.size(), 1u);
    EXPECT_TRUE(plan.writes[0].adding);
    EXPECT_EQ(plan.unchanged, 1u);
}

TEST(JsonRecords, KeysAreCheckedOrDerivedAndBadLinesNamed) {
    const std::string lines =
        "{\"date\":\"2024-03-07\",\"raw\":\"SHOP\",\"desc\":\"\",\"amount\":-4,\"account\":\"A\",\"cat\":\"\","
        "\"sub\":\"\",\"tags\":[],\"type\":\"DEBIT\",\"needsReview\":false,\"importedAt\":\"\",\"modifiedAt\":\"\"}\n"
        "\n"
        "{\"uuid\":\"not-a-uuid\",\"date\":\"2024-03-07\"}\n";
    const ImportFile file = readJsonRecords(lines + lines);
    ASSERT_EQ(file.records.size(), 2u);
    EXPECT_EQ(file.records[0].record.uuid.size(), 36u);
    EXPECT_NE(file.records[0].record.uuid, file.records[1].record.uuid) << "the second equal record is another";
    EXPECT_EQ(readJsonRecords(lines).records[0].record.uuid, file.records[0].record.uuid) << "stable across imports";
    ASSERT_EQ(file.badRows.size(), 2u);
    EXPECT_EQ(file.badRows[0].line, 3u);
    EXPECT_THROW(readJsonRecords("[{\"uuid\":"), ImportError);
    EXPECT_THROW(readJsonSessions("{\"id\":\"S\"}\n"), ImportError);
}

TEST(CsvRecords, FileLevelProblemsAreImportErrors) {
    EXPECT_THROW(readCsv("", {}), ImportError);
    EXPECT_THROW(readCsv("date,raw\n2024-01-01,X\n", {}), ImportError);  // no amount column
    CsvOptions mapped;
    mapped.headerOf["amount"] = "Betrag";
    try {
        readCsv("date,amount\n2024-01-01,1\n", mapped);
        FAIL();
    } catch (const ImportError& error) {
        EXPECT_STREQ(error.what(), "the file has no column \"Betrag\" (mapped to amount)");
    }
}

}  // namespace
}  // namespace norv
