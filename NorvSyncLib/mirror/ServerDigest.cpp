/*
 * Reduces the rows of the changes table to a count and a sum of hashes per bucket, then narrows a
 * mismatch down to whole records. The server does the grouping in serverDigest; serverStampsIn
 * lists what the chosen buckets hold, and serverChangesOf fetches the full rows for chosen
 * records. The first two share one row filter and one way of cutting a digest into bucket and
 * hash, which must stay alike or the listed records would not explain the sums.
 */
#include "NorvSyncLib/mirror/ServerDigest.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"

#include <cstdlib>

namespace norv {
namespace {

// The stamp needs at least one character after its second dot, and the key must be in upper case:
// a row with a lower-case key is neither counted nor listed.
constexpr const char* kReadable =
    "kind IN ('transaction', 'session', 'step') AND stamp ~ '^[0-9a-f]{13}\\.[0-9a-f]{8}\\..' AND "
    "key ~ '^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$'";

// A row's digest as RecordDigest computes it: kept by a trigger, computed here only for a row
// from before the trigger.
std::string digestOf(const std::string& s) {
    return "coalesce(digest, " + s + ".record_digest(kind, key, stamp, life, deleted, body, members))";
}

// Sums of 64-bit hashes can outgrow 64 bits, so they arrive as decimal text and are read here
// digit by digit, stopping at the first other character.
__int128 parseWide(const char* text) {
    const bool negative = *text == '-';
    __int128 value = 0;
    for (const char* digit = text + (negative ? 1 : 0); *digit >= '0' && *digit <= '9'; ++digit) {
        value = value * 10 + (*digit - '0');
    }
    return negative ? -value : value;
}

// [{"kind":..,"key":..},...], to join with json_to_recordset.
std::string recordsJson(const std::vector<KeyStamp>& records) {
    // No records give "[]", which joins to no row.
    std::string json = "[";
    for (const auto& record : records) {
        if (json.size() > 1) json += ',';
        json += "{\"kind\":" + encodeText(record.kind) + ",\"key\":" + encodeText(record.key) + "}";
    }
    return json + "]";
}

// Builds an array literal: buckets 3 and 17 become "{3,17}", and an empty set becomes "{}", which
// selects nothing.
std::string bucketList(const std::set<int>& buckets) {
    std::string list = "{";
    for (int bucket : buckets) list += (list.size() > 1 ? "," : "") + std::to_string(bucket);
    return list + "}";
}

}  // namespace

ServerDigest serverDigest(PGconn* server, const std::string& schemaName, const std::vector<KeyStamp>& leftOut,
                          std::int64_t pulledUpTo, const std::string& device) {
    const std::string s = quotedSchema(server, schemaName);
    PgResult head(nullptr, &PQclear), buckets(nullptr, &PQclear), left(nullptr, &PQclear);
    // One snapshot for all the table reads: a push landing between them could otherwise have a row
    // subtracted below that was never counted.
    inTransaction(server, [&] {
        // A sequence not yet used already reports a last_value, so is_called decides whether it
        // counts; until then the upper bound is 0.
        head = execute(server, "WITH given AS (SELECT CASE WHEN is_called THEN last_value ELSE 0 END AS last FROM " + s +
                                   ".change_numbers) SELECT (SELECT count(*) FROM " + s +
                                   ".changes WHERE seq > $1 AND seq <= given.last AND device <> $2) FROM given",
                       {std::to_string(pulledUpTo), device});
        // Three hex digits pick the bucket and the next sixteen are a signed hash: a digest
        // starting 00a0000000000000005 adds 5 to bucket 10.
        buckets = execute(server, "SELECT ('x' || substr(m, 1, 3))::bit(12)::int AS b, count(*), "
                                  "sum(('x' || substr(m, 4, 16))::bit(64)::bigint)::text FROM (SELECT " + digestOf(s) +
                                      " AS m FROM " + s + ".changes WHERE " + kReadable + ") r GROUP BY b");
        if (!leftOut.empty()) {
            left = execute(server, "SELECT " + digestOf(s) + " FROM " + s + ".changes WHERE (kind, key) IN (SELECT w.kind, w.key "
                                       "FROM json_to_recordset($1::json) AS w(kind text, key text)) AND " + kReadable,
                           {recordsJson(leftOut)});
        }
    }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    ServerDigest digest;
    digest.othersNotPulled = std::atoll(PQgetvalue(head.get(), 0, 0));
    for (int row = 0; row < PQntuples(buckets.get()); ++row) {
        const int bucket = std::atoi(PQgetvalue(buckets.get(), row, 0));
        if (bucket < 0 || bucket >= kDigestBuckets) continue;
        digest.digest[bucket] = {std::atoll(PQgetvalue(buckets.get(), row, 1)), parseWide(PQgetvalue(buckets.get(), row, 2))};
    }
    // The result stays null when nothing is left out. A bucket with count 3 and sum 12 becomes 2
    // and 7 once a row with hash 5 is taken out.
    for (int row = 0; left && row < PQntuples(left.get()); ++row) {
        const DigestPlace place = digestPlace(PQgetvalue(left.get(), row, 0));
        --digest.digest[place.bucket].count;
        digest.digest[place.bucket].sum -= place.hash;
    }
    return digest;
}

std::vector<KeyStamp> serverStampsIn(PGconn* server, const std::string& schemaName, const std::set<int>& buckets) {
    // IN a subquery, which the server hashes: a list of many buckets would be scanned per row.
    const std::string s = quotedSchema(server, schemaName);
    PgResult rows = execute(server, "SELECT kind, key, stamp, deleted, m FROM (SELECT *, " + digestOf(s) + " AS m FROM " + s +
                                        ".changes WHERE " + kReadable + ") r WHERE ('x' || substr(m, 1, 3))::bit(12)::int IN "
                                        "(SELECT unnest($1::int[]))",
                            {bucketList(buckets)});
    std::vector<KeyStamp> found;
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const auto value = [&](int column) { return std::string(PQgetvalue(rows.get(), row, column)); };
        found.push_back({value(0), value(1), value(2), value(3) == "t", value(4)});
    }
    return found;
}

// Unlike the queries above, this one applies no filter on readability. Records the server lacks
// are simply absent, rows come in no set order, and a record named twice comes back twice. A null
// body or null members become empty text.
std::vector<MirrorChange> serverChangesOf(PGconn* server, const std::string& schemaName, const std::vector<KeyStamp>& records) {
    const std::string wanted = recordsJson(records);
    PgResult rows = execute(server, "SELECT c.kind, c.key, c.stamp, c.deleted, coalesce(c.body, ''), c.seq, coalesce(c.members::text, ''), c.life FROM " +
                                        quotedSchema(server, schemaName) +
                                        ".changes c JOIN json_to_recordset($1::json) AS w(kind text, key text) "
                                        "ON c.kind = w.kind AND c.key = w.key",
                            {wanted});
    std::vector<MirrorChange> changes;
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const auto value = [&](int column) { return std::string(PQgetvalue(rows.get(), row, column)); };
        changes.push_back({value(0), value(1), value(2), value(3) == "t", value(4), std::atoll(value(5).c_str()), value(6),
                           std::atoll(value(7).c_str())});
    }
    return changes;
}

}  // namespace norv
