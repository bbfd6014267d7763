/*
 * Numbers the transaction fields by their place in the field table and fills in what a bank record
 * lacks. The same numbers index the given bits, so keys and bits stay in step when the table
 * changes.
 */
#include "NorvSyncLib/import/ImportRecord.hpp"

#include "NorvSyncLib/import/RecordIdentity.hpp"

#include <array>

namespace norv {
namespace {

constexpr auto kKeys = [] {
    std::array<std::string_view, fieldCount<TransactionDTO>> keys{};
    size_t i = 0;
    forEachField<TransactionDTO>([&](const auto& field) { keys[i++] = field.key; });
    return keys;
}();

}  // namespace

std::optional<size_t> transactionFieldNamed(std::string_view key) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

std::string_view transactionFieldKey(size_t field) { return kKeys.at(field); }

void completeBankRecord(ImportRecord& imported, const std::string& account, DerivedUuids& uuids) {
    static const size_t accountField = *transactionFieldNamed("account"), raw = *transactionFieldNamed("raw"),
                        desc = *transactionFieldNamed("desc"), type = *transactionFieldNamed("type"),
                        uuid = *transactionFieldNamed("uuid");
    auto& record = imported.record;
    auto& given = imported.given;
    if (!account.empty() && (!given.test(accountField) || record.account.empty())) {
        record.account = account;
        given.set(accountField);
    }
    // given stays untouched until both tests have run, so each sees what the file itself held and
    // not a text just copied.
    if (!given.test(raw) && given.test(desc)) record.raw = record.desc;
    if (!given.test(desc) && given.test(raw)) record.desc = record.raw;
    // An amount of -12.50 gives DEBIT, and 0 gives CREDIT.
    if (!given.test(type)) record.type = record.amount < 0 ? "DEBIT" : "CREDIT";
    given.set(raw).set(desc).set(type);
    // Comes last because the uuid is derived from the record, whose account, texts and type must
    // be filled in by then.
    if (!given.test(uuid)) record.uuid = uuids.next(record);
    given.set(uuid);
}

}  // namespace norv
