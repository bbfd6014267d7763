#include "NorvSyncLib/import/OfxRecords.hpp"

#include "NorvSyncLib/import/RecordIdentity.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <libofx/libofx.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace norv {
namespace {

// libofx's time grows with the square of a statement's transactions (10,000 take 1.5 s, 20,000
// take 5.7 s): a long transaction list is read in pieces of this many, each a whole statement.
constexpr size_t kTransactionsPerPiece = 2000;

constexpr std::array<const char*, 17> kTransactionTypes = {
    "CREDIT", "DEBIT", "INT", "DIV", "FEE", "SRVCHG", "DEP", "ATM", "POS",
    "XFER", "CHECK", "PAYMENT", "CASH", "DIRECTDEP", "DIRECTDEBIT", "REPEATPMT", "OTHER"};

// libofx prints its parser's progress and complaints on stderr unless told not to.
void quietLibofx() {
    for (int* flag : {&ofx_PARSER_msg, &ofx_DEBUG_msg, &ofx_DEBUG1_msg, &ofx_DEBUG2_msg, &ofx_DEBUG3_msg, &ofx_DEBUG4_msg,
                      &ofx_DEBUG5_msg, &ofx_STATUS_msg, &ofx_INFO_msg, &ofx_WARNING_msg, &ofx_ERROR_msg}) {
        *flag = 0;
    }
}

// libofx turns a DTPOSTED without a time into 11:59 UTC of that day, and one with a time and
// zone into its instant: the day in UTC is the day written for the first, the usual form.
std::string dayOf(time_t instant) { return formatTimestamp(TimePoint(std::chrono::seconds(instant))).substr(0, 10); }

// libofx copies its input line by line, with a system call for each: the lines of a transaction
// become one line. Only a line break just before a tag goes, which the parser ignores anyway.
std::string oneLinePerTransaction(std::string_view transactions) {
    std::string joined;
    joined.reserve(transactions.size());
    for (size_t at = 0; at < transactions.size(); ++at) {
        const char c = transactions[at];
        if (c == '\r' || c == '\n') {
            size_t next = at;
            while (next < transactions.size() && (transactions[next] == '\r' || transactions[next] == '\n')) ++next;
            if (next < transactions.size() && transactions[next] == '<' &&
                transactions.substr(next, 9) != "<STMTTRN>") {
                at = next - 1;
                continue;
            }
        }
        joined += c;
    }
    return joined;
}

// The statement cut into statements of at most kTransactionsPerPiece transactions each, with the
// same envelope around each (header, account, balances). A file with more than one transaction
// list, or a short one, stays whole.
std::vector<std::string> ofxPieces(const std::string& content) {
    const std::string open = "<BANKTRANLIST>", close = "</BANKTRANLIST>", item = "<STMTTRN>";
    const size_t listStart = content.find(open), listEnd = content.find(close);
    if (listStart == std::string::npos || listEnd == std::string::npos || listEnd < listStart ||
        content.find(open, listEnd) != std::string::npos) {
        return {content};
    }
    std::vector<size_t> items;
    for (size_t at = content.find(item, listStart); at != std::string::npos && at < listEnd; at = content.find(item, at + 1)) {
        items.push_back(at);
    }
    if (items.size() <= kTransactionsPerPiece) return {content};
    const std::string head = content.substr(0, items.front()), tail = content.substr(listEnd);
    std::vector<std::string> pieces;
    for (size_t first = 0; first < items.size(); first += kTransactionsPerPiece) {
        const size_t last = std::min(first + kTransactionsPerPiece, items.size());
        const size_t end = last < items.size() ? items[last] : listEnd;
        pieces.push_back(head + oneLinePerTransaction(std::string_view(content).substr(items[first], end - items[first])) +
                         tail);
    }
    return pieces;
}

class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& content) {
        std::string pattern = (std::filesystem::temp_directory_path() / "norv-ofx-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw ImportError("cannot make a temporary file for the OFX reader");
        path_ = pattern;
        for (size_t written = 0; written < content.size();) {
            const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n <= 0) {
                ::close(fd);
                throw ImportError("cannot write a temporary file for the OFX reader");
            }
            written += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    ~TemporaryFile() { ::unlink(path_.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class OfxReader {
public:
    explicit OfxReader(const std::string& account) : account_(account) {}

    ImportFile read(const std::string& content) {
        quietLibofx();
        const auto pieces = ofxPieces(content);
        for (const auto& piece : pieces) readPiece(piece);
        placeBalances();
        if (statements_ == 0 && file_.records.empty() && file_.badRows.empty()) {
            throw ImportError("the file holds no OFX bank or card statement");
        }
        file_.found.insert(file_.found.begin(), "OFX statement(s): " + std::to_string(statements_ / pieces.size()) + ", " +
                                                    std::to_string(count_) + " transactions");
        return std::move(file_);
    }

private:
    void readPiece(const std::string& piece) {
        TemporaryFile file(piece);
        LibofxContextPtr context = libofx_get_new_context();
        ofx_set_account_cb(context, &OfxReader::onAccount, this);
        ofx_set_transaction_cb(context, &OfxReader::onTransaction, this);
        ofx_set_statement_cb(context, &OfxReader::onStatement, this);
        libofx_proc_file(context, file.path().c_str(), OFX);
        libofx_free_context(context);
    }

    static int onAccount(const OfxAccountData data, void* self) {
        auto& reader = *static_cast<OfxReader*>(self);
        if (data.account_id_valid && data.account_number_valid) reader.numbers_[data.account_id] = data.account_number;
        return 0;
    }

    static int onTransaction(const OfxTransactionData data, void* self) {
        static_cast<OfxReader*>(self)->add(data);
        return 0;
    }

    static int onStatement(const OfxStatementData data, void* self) {
        auto& reader = *static_cast<OfxReader*>(self);
        ++reader.statements_;
        if (data.ledger_balance_valid) {
            const std::string account = data.account_id_valid ? reader.accountNamed(data.account_id) : reader.account_;
            reader.balances_.push_back({account, data.ledger_balance,
                                        data.ledger_balance_date_valid ? dayOf(data.ledger_balance_date) : "9999-12-31"});
        }
        return 0;
    }

    std::string accountNamed(const std::string& id) const {
        const auto number = numbers_.find(id);
        return number != numbers_.end() ? number->second : id;
    }

    std::string accountOf(const OfxTransactionData& data) const {
        return data.account_id_valid ? accountNamed(data.account_id) : account_;
    }

    void add(const OfxTransactionData& data) {
        ImportRecord imported;
        imported.line = ++count_;  // libofx gives no lines: the transaction's place in the file
        const std::string fitid = data.fi_id_valid ? data.fi_id : "";
        if (!data.date_posted_valid || !data.amount_valid) {
            file_.badRows.push_back({imported.line, "transaction " + (fitid.empty() ? std::to_string(count_) : fitid) +
                                                        " has no " + (data.amount_valid ? "DTPOSTED" : "TRNAMT")});
            return;
        }
        const std::string account = accountOf(data);
        give(imported, "date", &TransactionDTO::date, dayOf(data.date_posted));
        give(imported, "amount", &TransactionDTO::amount, data.amount == 0 ? 0.0 : data.amount);
        if (data.name_valid) give(imported, "desc", &TransactionDTO::desc, std::string(data.name));
        if (data.memo_valid) give(imported, "raw", &TransactionDTO::raw, std::string(data.memo));
        if (!account.empty()) give(imported, "account", &TransactionDTO::account, account);
        if (data.transactiontype_valid && static_cast<size_t>(data.transactiontype) < kTransactionTypes.size()) {
            give(imported, "type", &TransactionDTO::type, std::string(kTransactionTypes[data.transactiontype]));
        }
        if (!fitid.empty()) give(imported, "uuid", &TransactionDTO::uuid, bankIdentityUuid(account, fitid));
        completeBankRecord(imported, account_, uuids_);
        file_.records.push_back(std::move(imported));
    }

    struct LedgerBalance {
        std::string account;
        double amount;
        std::string day;
    };

    // A statement's latest transaction carries its ledger balance when the balance is as of that
    // day or later (no transaction after it in the statement could have moved it). libofx may
    // tell of the statement before or after its transactions: this runs once all are read.
    void placeBalances() {
        static const size_t balance = *transactionFieldNamed("balance");
        for (const auto& ledger : balances_) {
            ImportRecord* latest = nullptr;
            for (auto& imported : file_.records) {
                if (imported.record.account == ledger.account && (!latest || imported.record.date >= latest->record.date)) {
                    latest = &imported;
                }
            }
            if (!latest || ledger.day < latest->record.date) continue;
            latest->record.balance = ledger.amount;
            latest->given.set(balance);
        }
    }

    std::string account_;
    std::map<std::string, std::string> numbers_;  // libofx's account id -> the statement's ACCTID
    ImportFile file_;
    DerivedUuids uuids_;
    std::vector<LedgerBalance> balances_;
    size_t count_ = 0, statements_ = 0;
};

}  // namespace

ImportFile readOfx(const std::string& content, const std::string& account) { return OfxReader(account).read(content); }

}  // namespace norv
