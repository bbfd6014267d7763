/*
 * Reads a QIF file in two passes. QifReader first walks the lines as a small state machine and
 * collects the raw texts of each entry; readQif then settles the date format and the decimal sign
 * for the whole file, and recordOf converts entry by entry. An entry that cannot be converted
 * becomes a bad row, while the others go through completeBankRecord. A name from an account
 * section applies to the entries that start after it.
 */
#include "NorvSyncLib/import/QifRecords.hpp"

#include "NorvSyncLib/import/RecordIdentity.hpp"
#include "NorvSyncLib/import/TextEncoding.hpp"
#include "NorvSyncLib/import/ValueFormats.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace norv {
namespace {

struct QifEntry {
    size_t line = 0;
    std::string account;
    std::optional<std::string> date, amount, payee, memo, category;
    // Line and account do not count: take sets both before the first field arrives and uses this
    // test to tell whether an entry has begun.
    bool empty() const { return !date && !amount && !payee && !memo && !category; }
};

std::string lowered(std::string text) {
    // The unsigned char parameter matters, as tolower is undefined for the negative values a plain
    // char can hold outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "1/ 5'24" is 1/5/2024: the apostrophe marks a year of this century.
std::string plainDay(const std::string& written) {
    std::string day;
    for (char c : written) {
        if (c != ' ') day += c;
    }
    const auto apostrophe = day.find('\'');
    if (apostrophe == std::string::npos) return day;
    const std::string year = day.substr(apostrophe + 1);
    // A short year is padded to two digits before 20 goes in front: '4 gives 2004 and '24 gives
    // 2024, while a longer year stays as written.
    return day.substr(0, apostrophe) + "/" + (year.size() <= 2 ? std::string(2 - year.size(), '0').insert(0, "20") + year : year);
}

// Keeps the current section, account and open entry from line to line. An object serves one call
// of entries, which moves the result out.
class QifReader {
public:
    explicit QifReader(const CsvOptions& options) : account_(options.account) {}

    std::vector<QifEntry> entries(const std::string& text) {
        size_t line = 0;
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            ++line;
            take(trimmed(std::string_view(text).substr(at, end - at)), line);
            at = end + 1;
        }
        // The last entry may lack its closing ^ and is kept all the same.
        if (!entry_.empty()) entries_.push_back(entry_);
        return std::move(entries_);
    }

private:
    void take(const std::string& line, size_t number) {
        if (line.empty()) return;
        if (line[0] == '!') return header(lowered(line));
        const char code = line[0];
        const std::string value = trimmed(std::string_view(line).substr(1));
        // Tested before the transaction codes because N and ^ mean something else here: the
        // account's name and the end of its section. inTransactions_ is left as it was, so
        // transactions can go on afterwards without a new type header.
        if (inAccount_) {
            if (code == 'N') account_ = value;
            if (code == '^') inAccount_ = false;
            return;
        }
        if (!inTransactions_) return;
        // Repeated until a kept field arrives, so an entry carries the line of its first such
        // field and the account in force there.
        if (entry_.empty()) entry_.line = number, entry_.account = account_;
        switch (code) {
            case 'D': entry_.date = value; break;
            case 'T': entry_.amount = value; break;
            // U only fills a gap while T overwrites, so T wins in either order.
            case 'U': if (!entry_.amount) entry_.amount = value; break;
            case 'P': entry_.payee = value; break;
            case 'M': entry_.memo = value; break;
            case 'L': entry_.category = value; break;
            case '^': entries_.push_back(entry_), entry_ = {}; break;
            default: break;  // check number, cleared flag, address, splits
        }
    }

    void header(const std::string& line) {
        static const std::set<std::string> kTransactionSections = {"bank", "ccard", "cash", "oth a", "oth l"};
        if (line.starts_with("!type:")) {
            // The lines of a type not in the set are skipped until another header turns
            // transactions on again.
            inTransactions_ = kTransactionSections.count(trimmed(line.substr(6))) > 0;
            inAccount_ = false;
        } else if (line == "!account") {
            inAccount_ = true;
        }
    }

    std::string account_;
    bool inTransactions_ = false, inAccount_ = false;
    QifEntry entry_;
    std::vector<QifEntry> entries_;
};

// Fills `out`; the reason when the entry cannot be a record.
CellProblem recordOf(const QifEntry& entry, const CellFormat& format, ImportRecord& out) {
    out.line = entry.line;
    if (!entry.date) return "the record has no day (D)";
    if (!entry.amount) return "the record has no amount (T)";
    std::string day;
    if (auto problem = readCell(plainDay(*entry.date), day, FieldRole::day, format)) return "day \"" + *entry.date + "\" " + *problem;
    give(out, "date", &TransactionDTO::date, day);
    double amount = 0;
    if (auto problem = readCell(*entry.amount, amount, FieldRole::value, format)) return "amount \"" + *entry.amount + "\" " + *problem;
    give(out, "amount", &TransactionDTO::amount, amount);
    if (entry.payee) give(out, "desc", &TransactionDTO::desc, *entry.payee);
    if (entry.memo) give(out, "raw", &TransactionDTO::raw, *entry.memo);
    if (!entry.account.empty()) give(out, "account", &TransactionDTO::account, entry.account);
    // "[Savings]" is a transfer to another account, not a category; "Food:Groceries" has a sub.
    if (entry.category && !entry.category->starts_with('[')) {
        // Without a colon, npos makes substr take the whole text as cat. "Food:Groceries:Fruit"
        // gives cat Food and sub Groceries:Fruit.
        const auto colon = entry.category->find(':');
        give(out, "cat", &TransactionDTO::cat, entry.category->substr(0, colon));
        if (colon != std::string::npos) give(out, "sub", &TransactionDTO::sub, entry.category->substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

ImportFile readQif(const std::string& content, const CsvOptions& options) {
    const DecodedText decoded = decodedText(content);
    const std::vector<QifEntry> entries = QifReader(options).entries(decoded.text);
    if (entries.empty()) throw ImportError("the file has no bank, card, cash or account section with records");
    std::vector<std::string> days, amounts;
    for (const auto& entry : entries) {
        // Goes through plainDay as in recordOf, so that the format is found on the same text it is
        // later applied to.
        if (entry.date) days.push_back(plainDay(*entry.date));
        if (entry.amount) amounts.push_back(*entry.amount);
    }
    CellFormat format;
    // A format given in the options wins. Otherwise all days are looked at together, because a
    // single 3/4/2024 does not show whether the day or the month comes first.
    format.dateFormat = options.dateFormat ? *options.dateFormat : findDateFormat(days, "the days (D)");
    format.decimalComma = options.decimalComma ? *options.decimalComma : findDecimalComma(amounts, "the amounts (T)");
    ImportFile file;
    file.found = {std::string(decoded.encoding) + " text, QIF",
                  "dates " + format.dateFormat + ", " + (format.decimalComma ? "decimal comma" : "decimal point")};
    DerivedUuids uuids;
    for (const auto& entry : entries) {
        ImportRecord imported;
        if (auto problem = recordOf(entry, format, imported)) {
            file.badRows.push_back({entry.line, *problem});
            continue;
        }
        // The account passed here matters only after an account section with an empty name, since
        // QifReader already starts with the same one.
        completeBankRecord(imported, options.account, uuids);
        file.records.push_back(std::move(imported));
    }
    return file;
}

}  // namespace norv
