/*
 * Formats records, statistics, sessions, changes and conflicts as text for a terminal. The list
 * printers turn each item into a row of strings, cut long texts with shortened and hand the rows
 * to Table, which measures them all before printing any. An empty list gets no table, only the
 * closing count. The printers for a single item write name and value lines instead, and
 * printSession adds a table of its steps.
 */
#include "Tables.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/RecordFields.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norv::cli {
namespace {

constexpr size_t kDescriptionColumns = 40;
constexpr size_t kNameColumns = 24;

std::string amountText(double amount) { return fmt::format("{:.2f}", amount); }

std::string categoryText(const TransactionDTO& record) {
    // "Food" with sub "Lunch" gives "Food / Lunch"; without a sub there is no trailing slash.
    return record.sub.empty() ? record.cat : record.cat + " / " + record.sub;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
    return out;
}

// A field's value for a person: amounts in cents, flags as yes or no, lists joined.
std::string shown(const std::string& text) { return text; }
std::string shown(double amount) { return amountText(amount); }
// An absent amount becomes empty text, unlike an amount of zero, which shows as 0.00.
std::string shown(const std::optional<double>& amount) { return amount ? amountText(*amount) : ""; }
std::string shown(bool flag) { return flag ? "yes" : "no"; }
std::string shown(const std::vector<std::string>& texts) { return joined(texts); }

// Column widths in code points; the last column is left unpadded.
struct Table {
    // header and rightAligned need one entry per column, and no row may have more cells than the
    // header, because widths and alignment are looked up by cell index.
    std::vector<std::string> header;
    std::vector<bool> rightAligned;
    std::vector<std::vector<std::string>> rows;

    // Widths come from the header and all rows together, so nothing is printed until every cell
    // has been measured.
    void print(std::FILE* out) const {
        std::vector<size_t> widths(header.size());
        for (size_t c = 0; c < header.size(); ++c) widths[c] = characterCount(header[c]);
        for (const auto& row : rows) {
            for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], characterCount(row[c]));
        }
        printRow(out, header, widths);
        for (const auto& row : rows) printRow(out, row, widths);
    }

    void printRow(std::FILE* out, const std::vector<std::string>& row, const std::vector<size_t>& widths) const {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            // Cannot wrap below zero, because print made widths[c] the largest count in this
            // column.
            const size_t pad = widths[c] - characterCount(row[c]);
            const bool last = c + 1 == row.size();
            // Right-aligned cells are padded in front: "-4.50" in a column of 8 gets three spaces
            // before it. Left-aligned ones are padded behind, except in the last column, which
            // would only gain trailing spaces.
            if (rightAligned[c]) line.append(pad, ' ');
            line += row[c];
            if (!rightAligned[c] && !last) line.append(pad, ' ');
            if (!last) line += "  ";
        }
        fmt::print(out, "{}\n", line);
    }
};

}  // namespace

// Gives at most `columns` characters, counting the ellipsis: "Groceries" cut to 5 becomes "Groc"
// and the ellipsis. `columns` has to be at least 1, since 1 is subtracted from an unsigned number.
std::string shortened(const std::string& original, size_t columns) {
    std::string text = original;  // one table row stays on one line
    // Taking the byte as unsigned char matters: where char is signed, the bytes of non-ASCII
    // characters would be negative and pass the `< 0x20` test.
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, ' ');
    if (characterCount(text) <= columns) return text;
    std::string out;
    size_t kept = 0;
    for (char c : text) {
        // Only a byte that begins a character is counted, so the bytes that continue it are kept
        // with it and the cut falls between characters.
        if (beginsCharacter(c) && ++kept > columns - 1) break;
        out += c;
    }
    return out + "\u2026";
}

void printTransactionTable(std::FILE* out, const std::vector<TransactionDTO>& records, std::int64_t count) {
    Table table{{"DATE", "AMOUNT", "ACCOUNT", "CATEGORY", "DESCRIPTION", "UUID"},
                {false, true, false, false, false, false},
                {}};
    for (const auto& record : records) {
        // The description falls back to the raw text when empty. The uuid is not shortened, so it
        // can be passed to get or delete as it stands.
        table.rows.push_back({record.date, amountText(record.amount), shortened(record.account, kNameColumns),
                              shortened(categoryText(record), kNameColumns),
                              shortened(record.desc.empty() ? record.raw : record.desc, kDescriptionColumns),
                              record.uuid});
    }
    if (!records.empty()) table.print(out);
    // `count` comes from the caller and may differ from the number of rows shown.
    fmt::print(out, "{} transaction{}\n", count, count == 1 ? "" : "s");
}

// Every field, under its own name and in the record's own order, so that none is left out.
void printTransaction(std::FILE* out, const TransactionDTO& record) {
    forEachField<TransactionDTO>([&](const auto& field) {
        // The type of the member picks the overload of shown, so a field of a new kind needs an
        // overload of its own.
        fmt::print(out, "{:<12} {}\n", field.key, shown(record.*field.member));
    });
}

void printStats(std::FILE* out, const Response::StatsPayload& stats) {
    fmt::print(out, "transactions {}\n", stats.totalCount);
    fmt::print(out, "debits       {}\n", amountText(stats.totalDebits));
    fmt::print(out, "credits      {}\n", amountText(stats.totalCredits));
    // The line is left out when there is no range of dates.
    if (stats.dateRange) fmt::print(out, "dates        {} to {}\n", stats.dateRange->earliest, stats.dateRange->latest);
    fmt::print(out, "categories   {}\n", stats.categories.size());
    fmt::print(out, "accounts     {}\n", joined(stats.accounts));
}

void printSessionTable(std::FILE* out, const std::vector<SessionDTO>& sessions) {
    Table table{{"NAME", "STATUS", "STEPS", "UPDATED", "ID"}, {false, false, true, false, false}, {}};
    for (const auto& session : sessions) {
        table.rows.push_back({shortened(session.name, kNameColumns), session.status,
                              std::to_string(session.steps.size()), session.updatedAt, session.id});
    }
    if (!sessions.empty()) table.print(out);
    fmt::print(out, "{} session{}\n", sessions.size(), sessions.size() == 1 ? "" : "s");
}

void printChangeTable(std::FILE* out, const std::vector<ChangeDTO>& changes, std::int64_t cursor, bool more) {
    Table table{{"N", "KIND", "KEY", "CHANGE", "SOURCE"}, {true, false, false, false, false}, {}};
    for (const auto& change : changes) {
        table.rows.push_back({std::to_string(change.n), change.kind, change.key, change.deleted ? "deleted" : "written",
                              change.source});
    }
    if (!changes.empty()) table.print(out);
    // Printed even without changes, so the reader still has a cursor to go on from: "0 changes;
    // read on with --since 41".
    fmt::print(out, "{} change{}; read on with --since {}{}\n", changes.size(), changes.size() == 1 ? "" : "s", cursor,
               more ? " (more are waiting)" : "");
}

namespace {

// A value as a person reads it; a device by the start of its id, which tells devices apart.
std::string shownValue(const std::optional<std::string>& value) {
    // Tells an absent value, shown as "(none)", from an empty one, which stays blank.
    return value ? shortened(*value, kDescriptionColumns) : "(none)";
}

// substr stops at the end of the text, so an id shorter than eight characters is shown whole.
std::string shownChange(const std::string& device, const std::string& at) { return device.substr(0, 8) + " " + at; }

}  // namespace

void printConflictTable(std::FILE* out, const std::vector<ConflictDTO>& conflicts) {
    // Each FROM column belongs to the value on its left. The 8 has to match the number of
    // headings.
    Table table{{"NOTICED", "KIND", "KEY", "FIELD", "KEPT", "FROM", "OVERWRITTEN", "FROM"}, std::vector<bool>(8, false), {}};
    for (const auto& conflict : conflicts) {
        table.rows.push_back({conflict.noticedAt, conflict.kind, conflict.key, conflict.field, shownValue(conflict.kept),
                              shownChange(conflict.keptDevice, conflict.keptAt), shownValue(conflict.overwritten),
                              shownChange(conflict.overwrittenDevice, conflict.overwrittenAt)});
    }
    if (!conflicts.empty()) table.print(out);
    // The 30 days are fixed text; nothing here filters by date, so the list passed in has to cover
    // that period.
    fmt::print(out, "{} value{} overwritten by a change from another device in the last 30 days\n", conflicts.size(),
               conflicts.size() == 1 ? "" : "s");
}

void printSession(std::FILE* out, const SessionDTO& session) {
    fmt::print(out, "id       {}\nname     {}\nstatus   {}\ncreated  {}\nupdated  {}\n", session.id, session.name,
               session.status, session.createdAt, session.updatedAt);
    if (!session.notes.empty()) fmt::print(out, "notes    {}\n", session.notes);
    Table steps{{"#", "KIND", "TITLE", "STATUS", "ID"}, {true, false, false, false, false}, {}};
    // Steps appear in the order the session holds them; orderIndex is printed but not sorted by.
    for (const auto& step : session.steps) {
        steps.rows.push_back({std::to_string(step.orderIndex), step.kind, shortened(step.title, kDescriptionColumns),
                              step.status, step.id});
    }
    if (!session.steps.empty()) {
        fmt::print(out, "\n");
        steps.print(out);
    }
}

}  // namespace norv::cli
