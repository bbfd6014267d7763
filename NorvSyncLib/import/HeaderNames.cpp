/*
 * Looks up the meaning of a column header in a fixed table of names. normalHeader first reduces
 * the header to the form the table uses, then meaningOfHeader searches a map built once from
 * kNames. The match is on the whole name, so a header that merely contains a known word has no
 * meaning. A name's place in its list becomes its rank, by which the caller chooses between
 * several columns for the same key.
 */
#include "NorvSyncLib/import/HeaderNames.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/import/CellText.hpp"

#include <array>
#include <vector>
#include <unordered_map>

namespace norv {
namespace {

// The position in names is the rank, so inserting or moving a name changes which column wins when
// a file has several candidates. The first name is the key itself in folded form, which gives it
// rank 0. A name that is not in the form normalHeader produces can never match.
struct Names {
    std::string_view key;
    std::vector<std::string_view> names;  // folded, most certain first
};

// Folded as foldedForSearch folds (lower case); accents are written both ways where banks differ.
const std::array<Names, 14> kNames = {{
    {"date",
     {"date", "booking date", "posting date", "post date", "posted date", "transaction date", "trans date",
      "trans. date", "buchungstag", "buchungsdatum", "datum", "date d'opération", "date d’opération",
      "date operation", "date opération", "date de l'opération", "date comptable", "fecha", "fecha operación",
      "fecha de operación", "fecha operacion", "data", "data operazione", "data contabile", "boekdatum",
      "transactiedatum", "data transakcji", "dato", "bokföringsdag"}},
    {"desc",
     {"desc", "description", "transaction description", "payee", "name", "payee name", "beneficiary", "counterparty", "merchant",
      "empfänger", "zahlungsempfänger", "begünstigter/zahlungspflichtiger", "beguenstigter/zahlungspflichtiger",
      "auftraggeber/empfänger", "auftraggeber / begünstigter", "name zahlungsbeteiligter", "bénéficiaire",
      "tiers", "descripción", "descripcion", "descrizione", "omschrijving", "naam / omschrijving", "naam"}},
    {"raw",
     {"raw", "bank text", "narrative", "memo", "text", "buchungstext", "verwendungszweck", "libellé", "libelle",
      "libellé de l'opération", "libellé opération", "reference", "remittance information", "transaction details",
      "particulars", "concepto", "causale", "mededelingen"}},
    {"amount",
     {"amount", "betrag", "umsatz", "montant", "importe", "importo", "bedrag", "kwota", "belopp",
      "transaction amount"}},
    {"debit",
     {"debit", "debits", "debit amount", "withdrawal", "withdrawals", "withdrawal amount", "money out", "paid out",
      "soll", "ausgang", "lastschrift", "débit", "debe", "cargo", "cargos", "dare", "af", "uitgaven"}},
    {"credit",
     {"credit", "credits", "credit amount", "deposit", "deposits", "deposit amount", "money in", "paid in", "haben",
      "eingang", "gutschrift", "crédit", "haber", "abono", "abonos", "avere", "bij", "inkomsten"}},
    {"balance", {"balance", "running balance", "saldo", "solde", "kontostand", "saldo nach buchung"}},
    {"cat", {"cat", "category", "kategorie", "catégorie", "categorie", "categoría", "categoria"}},
    {"sub", {"sub", "subcategory", "sub-category", "sub category", "unterkategorie", "sous-catégorie"}},
    {"account",
     {"account", "account name", "account number", "konto", "kontonummer", "compte", "cuenta", "conto", "rekening",
      "iban"}},
    {"type", {"type"}},  // a bank's own transaction codes (DEB, BGC) are not a debit or credit
    {"tags", {"tags", "labels"}},
    {"uuid", {"uuid"}},
    {"needsReview", {"needsreview"}},
}};

// Built on the first call and kept for the life of the program. The map and the meanings hold
// views of string literals, so nothing in them dangles.
const std::unordered_map<std::string_view, HeaderMeaning>& meaningsByName() {
    static const auto meanings = [] {
        std::unordered_map<std::string_view, HeaderMeaning> byName;
        for (const auto& names : kNames) {
            size_t rank = 0;
            // rank restarts for each key: "booking date" gets 1 under date and "betrag" gets 1
            // under amount. If a name stood under two keys, emplace would keep the earlier entry.
            for (auto name : names.names) byName.emplace(name, HeaderMeaning{names.key, rank++});
        }
        return byName;
    }();
    return meanings;
}

// "Betrag (EUR)" -> "betrag", "Amount EUR" -> "amount", "Date:" -> "date".
std::string normalHeader(std::string_view header) {
    // Folding comes first, so the comparisons below need just the lower-case spelling.
    std::string text = foldedForSearch(trimmed(header));
    for (auto [open, close] : {std::pair{'(', ')'}, std::pair{'[', ']'}}) {
        const auto at = text.find(open);
        // Removes the first bracketed part of each kind, brackets included; an opening bracket
        // with no closing one after it is left alone.
        if (at != std::string::npos && text.find(close, at) != std::string::npos) text.erase(at, text.find(close, at) - at + 1);
    }
    // Cutting out the brackets leaves the space before them: "betrag (eur)" is now "betrag " and
    // would not end in a letter, colon or star.
    text = trimmed(text);
    while (!text.empty() && (text.back() == ':' || text.back() == '*')) text.pop_back();
    for (std::string_view unit : {" eur", " usd", " gbp", " chf", " in eur", " €", " $", " £"}) {
        if (text.ends_with(unit)) text.erase(text.size() - unit.size());
    }
    std::string single;
    // Trimmed once more because a removed colon can expose a space: "Date :" has become "date ".
    // Runs of spaces then shrink to one, so that "booking  date" matches "booking date".
    for (char c : trimmed(text)) {
        if (c == ' ' && !single.empty() && single.back() == ' ') continue;
        single += c;
    }
    return single;
}

}  // namespace

std::optional<HeaderMeaning> meaningOfHeader(std::string_view header) {
    const auto& meanings = meaningsByName();
    const auto found = meanings.find(normalHeader(header));
    if (found == meanings.end()) return std::nullopt;
    return found->second;
}

}  // namespace norv
