/*
 * Reads a bank statement in XML into import records. read() parses the text and walks the
 * statements and their entries, and addRecord turns an entry, or one transaction of a batch, into
 * a record through fill and describe. Entries that cannot be read go to badRows and the reading
 * goes on; malformed XML or a file without statements ends it with ImportError. Missing elements
 * need no checks on the way, because pugixml's empty node has no children and empty text.
 */
#include "NorvSyncLib/import/CamtRecords.hpp"

#include "NorvSyncLib/import/CellText.hpp"
#include "NorvSyncLib/import/RecordIdentity.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

namespace norv {
namespace {

// Element names without their namespace prefix: banks write both <Ntry> and <camt:Ntry>.
bool named(const pugi::xml_node& node, const char* name) {
    const char* full = node.name();
    const char* colon = std::strchr(full, ':');
    return std::strcmp(colon ? colon + 1 : full, name) == 0;
}

pugi::xml_node child(const pugi::xml_node& node, const char* name) {
    for (auto c : node.children()) {
        if (named(c, name)) return c;
    }
    return {};
}

// The node at the end of a path of child names ("BookgDt/Dt"); empty when any step is missing.
pugi::xml_node at(pugi::xml_node node, std::initializer_list<const char*> path) {
    for (const char* name : path) node = child(node, name);
    return node;
}

std::vector<pugi::xml_node> children(const pugi::xml_node& node, const char* name) {
    std::vector<pugi::xml_node> found;
    for (auto c : node.children()) {
        if (named(c, name)) found.push_back(c);
    }
    return found;
}

std::string text(const pugi::xml_node& node) { return trimmed(node.child_value()); }

// Tries the paths in order and takes the first with text in it, so the preferred place for a value
// goes first in the list.
std::string firstText(const pugi::xml_node& node, std::initializer_list<std::initializer_list<const char*>> paths) {
    for (auto path : paths) {
        if (auto value = text(at(node, path)); !value.empty()) return value;
    }
    return {};
}

// One reader serves one file: read() moves the collected result out at the end. The content is
// held by reference and must outlive the reader.
class CamtReader {
public:
    CamtReader(const std::string& content, const std::string& account) : content_(content), account_(account) {}

    ImportFile read() {
        pugi::xml_document document;
        const auto parsed = document.load_buffer(content_.data(), content_.size());
        if (!parsed) {
            throw ImportError("the file is not well-formed XML (line " + std::to_string(lineAt(parsed.offset)) + ": " +
                              parsed.description() + ")");
        }
        const auto statementsOf = at(document.document_element(), {"BkToCstmrStmt"});
        const auto statements = children(statementsOf, "Stmt");
        if (statements.empty()) throw ImportError("the file holds no bank-to-customer statement (Document/BkToCstmrStmt/Stmt)");
        file_.found.push_back("ISO 20022 bank-to-customer statement, " + std::to_string(statements.size()) + " statement(s)");
        for (const auto& statement : statements) readStatement(statement);
        if (pending_ > 0) file_.found.push_back(std::to_string(pending_) + " entries not booked yet, passed over");
        return std::move(file_);
    }

private:
    size_t lineAt(std::ptrdiff_t offset) const {
        const auto end = content_.begin() + std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(content_.size()));
        return static_cast<size_t>(std::count(content_.begin(), end, '\n')) + 1;
    }

    void readStatement(const pugi::xml_node& statement) {
        std::string account = firstText(statement, {{"Acct", "Id", "IBAN"}, {"Acct", "Id", "Othr", "Id"}});
        if (account.empty()) account = account_;
        for (const auto& entry : children(statement, "Ntry")) readEntry(entry, account);
    }

    // Booked entries only: a pending one may still change or vanish.
    void readEntry(const pugi::xml_node& entry, const std::string& account) {
        // The status may be a code inside Sts or plain text in Sts itself. An entry with no status
        // counts as booked.
        const std::string status = firstText(entry, {{"Sts", "Cd"}, {"Sts"}});
        if (!status.empty() && status != "BOOK") {
            ++pending_;
            return;
        }
        const std::string reference = firstText(entry, {{"NtryRef"}, {"AcctSvcrRef"}});
        const auto details = children(child(entry, "NtryDtls"), "TxDtls");
        // Splitting needs an amount for each transaction. With three details of 100.00 an entry of
        // 300.00 gives three records; if one of them lacks its amount, the entry stays one record
        // of 300.00 described by the first detail.
        const bool split = details.size() > 1 && std::all_of(details.begin(), details.end(), [](const auto& d) {
            return !firstText(d, {{"Amt"}, {"AmtDtls", "TxAmt", "Amt"}}).empty();
        });
        if (!split) return addRecord(entry, details.empty() ? pugi::xml_node() : details[0], false, account, reference);
        for (size_t t = 0; t < details.size(); ++t) {
            // The suffix tells a batch's records apart: entry reference R7 gives R7/2 for a second
            // transaction with no reference of its own. Without an entry reference none is passed
            // on, as a bare position would repeat from one entry to the next.
            const std::string own = firstText(details[t], {{"Refs", "AcctSvcrRef"}, {"Refs", "EndToEndId"}, {"Refs", "TxId"}});
            addRecord(entry, details[t], true, account,
                      reference.empty() ? std::string() : reference + "/" + (own.empty() ? std::to_string(t + 1) : own));
        }
    }

    void addRecord(const pugi::xml_node& entry, const pugi::xml_node& detail, bool split, const std::string& account,
                   const std::string& reference) {
        ImportRecord imported;
        imported.line = lineAt(detail ? detail.offset_debug() : entry.offset_debug());
        if (auto problem = fill(entry, detail, split, imported)) {
            file_.badRows.push_back({imported.line, *problem});
            return;
        }
        if (!account.empty()) give(imported, "account", &TransactionDTO::account, account);
        if (!reference.empty()) give(imported, "uuid", &TransactionDTO::uuid, bankIdentityUuid(account, reference));
        // Runs once the statement's account and the bank's reference are set, with one uuids_
        // shared by all records of the file.
        completeBankRecord(imported, account_, uuids_);
        file_.records.push_back(std::move(imported));
    }

    CellProblem fill(const pugi::xml_node& entry, const pugi::xml_node& detail, bool split, ImportRecord& out) {
        // The value date stands in for a missing booking date. Ten characters keep the day of a
        // timestamp: 2024-03-15T09:30:00 becomes 2024-03-15.
        const std::string day = firstText(entry, {{"BookgDt", "Dt"}, {"BookgDt", "DtTm"}, {"ValDt", "Dt"}}).substr(0, 10);
        std::string date;
        if (readCell(day, date, FieldRole::day, CellFormat{})) return "the entry has no booking day (BookgDt/Dt)";
        give(out, "date", &TransactionDTO::date, date);
        // A batch's transactions have amounts of their own; otherwise the entry's is the booked one.
        const std::string written = split ? firstText(detail, {{"Amt"}, {"AmtDtls", "TxAmt", "Amt"}}) : text(child(entry, "Amt"));
        double amount = 0;
        if (readCell(written, amount, FieldRole::value, CellFormat{})) return "amount \"" + written + "\" is not a number";
        // A transaction's own indicator wins over the entry's. One of the two must be present,
        // since it decides whether the written amount is negated: 12.50 with DBIT becomes -12.5.
        std::string indicator = detail ? text(child(detail, "CdtDbtInd")) : std::string();
        if (indicator.empty()) indicator = text(child(entry, "CdtDbtInd"));
        if (indicator != "CRDT" && indicator != "DBIT") return "the entry has no credit/debit indicator (CdtDbtInd)";
        give(out, "amount", &TransactionDTO::amount, indicator == "DBIT" ? -amount : amount);
        describe(entry, detail, indicator == "DBIT", out);
        return std::nullopt;
    }

    // The counterparty is the creditor of a debit and the debtor of a credit.
    void describe(const pugi::xml_node& entry, const pugi::xml_node& detail, bool debit, ImportRecord& out) {
        const char* party = debit ? "Cdtr" : "Dbtr";
        const std::string counterparty = firstText(detail, {{"RltdPties", party, "Nm"}, {"RltdPties", party, "Pty", "Nm"}});
        std::string remittance;
        for (const auto& line : children(at(detail, {"RmtInf"}), "Ustrd")) remittance += (remittance.empty() ? "" : " ") + text(line);
        // Free-text lines win; the structured reference, the transaction's additional text and
        // finally the entry's serve only when nothing was found before them.
        if (remittance.empty()) remittance = firstText(detail, {{"RmtInf", "Strd", "CdtrRefInf", "Ref"}, {"AddtlTxInf"}});
        if (remittance.empty()) remittance = text(child(entry, "AddtlNtryInf"));
        if (text(child(entry, "RvslInd")) == "true") remittance = "Reversal: " + remittance;
        // With counterparty Acme and remittance Invoice 7, raw is "Acme / Invoice 7" and desc is
        // "Acme"; when one is missing, both fields take the other.
        const std::string bankText = counterparty.empty() ? remittance
                                     : remittance.empty() ? counterparty
                                                          : counterparty + " / " + remittance;
        give(out, "raw", &TransactionDTO::raw, bankText);
        give(out, "desc", &TransactionDTO::desc, counterparty.empty() ? remittance : counterparty);
    }

    const std::string& content_;
    std::string account_;
    ImportFile file_;
    DerivedUuids uuids_;
    size_t pending_ = 0;
};

}  // namespace

ImportFile readCamt(const std::string& content, const std::string& account) { return CamtReader(content, account).read(); }

}  // namespace norv
