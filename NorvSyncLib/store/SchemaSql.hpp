#pragma once
// Pieces of SQL that the schema's steps share (SchemaSteps.cpp, MirrorSchemaSteps.cpp), as macros
// so that every step stays one string literal, made at compile time: the whole cents of an amount,
// the counts of category and account keys, an entry of the change log, and the report's sums.
// Internal to the schema's files.

// Statistics kept by triggers in the same transaction as every write, whoever writes the file:
// the row count, the sums of amounts that are whole cents (as exact integers), and how many rows
// name each category and account key. Amounts that are not whole cents (rare) are summed at read
// time through a partial index that holds only them.
#define WHOLE_CENTS(row) "(abs(" row "amount) < 1e13 AND round(" row "amount * 100) / 100.0 = " row "amount)"
#define CENTS(row, sign) \
    "(CASE WHEN " row "amount " sign " 0 AND " WHOLE_CENTS(row) " THEN CAST(round(" row "amount * 100) AS INTEGER) ELSE 0 END)"
#define COUNT_KEY(table, row, column) \
    "INSERT INTO " table " (key, refs) VALUES (" row column ", 1) ON CONFLICT (key) DO UPDATE SET refs = refs + 1;"
#define UNCOUNT_KEY(table, row, column) \
    "UPDATE " table " SET refs = refs - 1 WHERE key = " row column ";" \
    "DELETE FROM " table " WHERE key = " row column " AND refs <= 0;"

// An entry of the change log (see kCreateChangeLog).
#define LOG_CHANGE(kind, key, deleted) \
    "INSERT INTO change_log (kind, key, deleted, source) VALUES (" kind ", " key ", " deleted ", 0);"

// Sums for reports, per month (local time, as days are), category and account, kept by triggers
// for every connection like the statistics: whole cents of each sign and how many debits and
// credits. An update that changes none of the four columns they depend on leaves them alone.
#define REPORT_MONTH(row) "strftime('%Y-%m', " row "date / 1000000, 'unixepoch', 'localtime')"
#define REPORT_GROUP(row) "month = " REPORT_MONTH(row) " AND catKey = " row "catKey AND accountKey = " row "accountKey"
#define REPORT_ADD(row)                                                                                          \
    "INSERT INTO report_sums VALUES (" REPORT_MONTH(row) ", " row "catKey, " row "accountKey, " CENTS(row, "<") \
    ", " CENTS(row, ">") ", " row "amount < 0, " row "amount > 0) ON CONFLICT (month, catKey, accountKey) DO "   \
    "UPDATE SET debitCents = debitCents + excluded.debitCents, creditCents = creditCents + excluded.creditCents, " \
    "debits = debits + excluded.debits, credits = credits + excluded.credits;"
#define REPORT_REMOVE(row)                                                                                      \
    "UPDATE report_sums SET debitCents = debitCents - " CENTS(row, "<") ", creditCents = creditCents - "         \
    CENTS(row, ">") ", debits = debits - (" row "amount < 0), credits = credits - (" row "amount > 0) WHERE "      \
    REPORT_GROUP(row) ";"                                                                                        \
    "DELETE FROM report_sums WHERE " REPORT_GROUP(row) " AND debits = 0 AND credits = 0;"
