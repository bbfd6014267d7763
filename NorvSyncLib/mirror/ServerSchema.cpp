#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

namespace norv {
namespace {

// Checked by the server for every row: what no device would write (a hand fix, a damaged
// client) is refused instead of reaching every device.
constexpr const char* kKindCheck = "CHECK (kind IN ('transaction', 'session', 'step'))";
constexpr const char* kStampCheck = "CHECK (stamp ~ '^[0-9a-f]{13}\\.[0-9a-f]{8}\\..')";

// A member's [stamp, base]: listed, or the stamp of the members not listed, or the record's.
constexpr const char* kMemberStampFunction = R"sql(
CREATE OR REPLACE FUNCTION member_stamp(members jsonb, member text, record_stamp text) RETURNS jsonb
LANGUAGE sql IMMUTABLE AS $$
    SELECT coalesce(members -> member, members -> '', jsonb_build_array(record_stamp, ''))
$$)sql";

// For each member, the value with the greater stamp (an absent member is a value too); stamps
// compare as bytes. all_new: no member of the held record is newer than the pushed one's; all_old:
// no member of the pushed record is newer than the held one's.
constexpr const char* kMergeFunction = R"sql(
CREATE OR REPLACE FUNCTION merged_members(old_body jsonb, old_members jsonb, old_stamp text,
    new_body jsonb, new_members jsonb, new_stamp text, OUT body jsonb, OUT members jsonb, OUT all_new boolean,
    OUT all_old boolean)
LANGUAGE sql IMMUTABLE SET search_path FROM CURRENT AS $$
    WITH names AS (
        SELECT jsonb_object_keys(old_body) AS m UNION SELECT jsonb_object_keys(new_body)
        UNION SELECT jsonb_object_keys(coalesce(old_members, '{}')) UNION SELECT jsonb_object_keys(coalesce(new_members, '{}'))),
    stamps AS (
        SELECT m, member_stamp(old_members, m, old_stamp) AS o, member_stamp(new_members, m, new_stamp) AS n
        FROM names WHERE m <> ''),
    chosen AS (
        SELECT m, o, n, (n ->> 0) COLLATE "C" > (o ->> 0) COLLATE "C" AS takes_new FROM stamps)
    SELECT coalesce(jsonb_object_agg(m, CASE WHEN takes_new THEN new_body -> m ELSE old_body -> m END)
                        FILTER (WHERE CASE WHEN takes_new THEN new_body ? m ELSE old_body ? m END), '{}'),
           jsonb_object_agg(m, CASE WHEN takes_new THEN n ELSE o END),
           coalesce(bool_and((n ->> 0) COLLATE "C" >= (o ->> 0) COLLATE "C"), true),
           coalesce(bool_and((o ->> 0) COLLATE "C" >= (n ->> 0) COLLATE "C"), true)
    FROM chosen
$$)sql";

// Runs with the schema as the search path (fixed into the function), so that its body names
// no schema. Numbers come from the sequence alone, in commit order under the lock. A row is named
// after the pusher only when it equals what the pusher sent: the pusher holds it already and
// does not pull it back. (A record's stamp names the device of its latest change, which is not
// the pusher of a merge that it took in.)
constexpr const char* kPushFunction = R"sql(
CREATE OR REPLACE FUNCTION push_changes(batch json, pusher text) RETURNS void
LANGUAGE plpgsql SET search_path FROM CURRENT AS $$
DECLARE
    x record;
    held changes%ROWTYPE;
    merged record;
    newest text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('norvsync push ' || current_schema()));
    FOR x IN SELECT * FROM json_to_recordset(batch)
             AS r(kind text, key text, stamp text, deleted boolean, body text, members jsonb) LOOP
        SELECT * INTO held FROM changes WHERE kind = x.kind AND key = x.key;
        IF NOT FOUND THEN
            INSERT INTO changes (kind, key, stamp, device, deleted, body, members, seq)
            VALUES (x.kind, x.key, x.stamp, pusher, x.deleted, x.body, x.members, nextval('change_numbers'));
        ELSIF x.deleted OR held.deleted OR held.body IS NULL OR x.body IS NULL THEN
            IF held.stamp COLLATE "C" < x.stamp COLLATE "C" THEN
                UPDATE changes SET stamp = x.stamp, device = pusher, deleted = x.deleted, body = x.body,
                    members = x.members, seq = nextval('change_numbers')
                WHERE kind = x.kind AND key = x.key;
            END IF;
        ELSE
            SELECT * INTO merged FROM merged_members(held.body::jsonb, held.members, held.stamp,
                                                     x.body::jsonb, x.members, x.stamp);
            newest := CASE WHEN x.stamp COLLATE "C" > held.stamp COLLATE "C" THEN x.stamp ELSE held.stamp END;
            IF NOT merged.all_new AND NOT merged.all_old AND substr(newest, 15, 8) <> 'ffffffff' THEN
                -- A state neither side held gets a stamp of its own, just above both (its device
                -- part names no device), so that a device holding either side differs from it
                -- when verifying. The members keep the stamps of their changes.
                newest := left(newest, 14) || lpad(to_hex(('x' || substr(newest, 15, 8))::bit(32)::bigint + 1), 8, '0')
                          || '.' || pusher || '+merged';
            END IF;
            IF merged.body IS DISTINCT FROM held.body::jsonb OR merged.members IS DISTINCT FROM held.members
               OR newest <> held.stamp THEN
                UPDATE changes SET stamp = newest,
                    device = CASE WHEN merged.all_new THEN pusher ELSE '' END,
                    body = merged.body::text, members = merged.members, seq = nextval('change_numbers')
                WHERE kind = x.kind AND key = x.key;
            END IF;
        END IF;
    END LOOP;
    PERFORM pg_notify('norvsync changes ' || current_schema(), pusher);
END
$$)sql";

// Each device's mark: how far it has pulled, and when it last did.
constexpr const char* kNotePulledFunction = R"sql(
CREATE OR REPLACE FUNCTION note_pulled(who text, reached bigint) RETURNS void
LANGUAGE sql SET search_path FROM CURRENT AS $$
    INSERT INTO devices (device, pulled, seen) VALUES (who, reached, now())
    ON CONFLICT (device) DO UPDATE SET pulled = excluded.pulled, seen = excluded.seen
$$)sql";

// Removes the tombstones that every device seen within `kept` has pulled (numbered up to the
// lowest of their marks), at most once per `every`, and raises the floor 'purged' in meta: a
// device that had pulled less than it may have missed deletions. The newest row is never removed,
// so the newest number never goes back (devices would take that for a server that lost history).
// How many it removed.
constexpr const char* kPurgeFunction = R"sql(
CREATE OR REPLACE FUNCTION purge_tombstones(kept interval, every interval) RETURNS bigint
LANGUAGE plpgsql SET search_path FROM CURRENT AS $$
DECLARE
    lowest bigint;
    removed bigint;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('norvsync purge ' || current_schema()));
    -- The cast only for its own row: the order of AND's operands is the planner's.
    IF EXISTS (SELECT 1 FROM meta WHERE CASE WHEN name = 'purged_at' THEN value::timestamptz > now() - every END) THEN
        RETURN 0;
    END IF;
    SELECT min(pulled) INTO lowest FROM devices WHERE seen > now() - kept;
    IF lowest IS NULL THEN
        RETURN 0;
    END IF;
    DELETE FROM changes WHERE deleted AND seq <= lowest AND seq < (SELECT max(seq) FROM changes);
    GET DIAGNOSTICS removed = ROW_COUNT;
    INSERT INTO meta (name, value) VALUES ('purged', lowest::text)
        ON CONFLICT (name) DO UPDATE SET value = greatest(meta.value::bigint, lowest)::text;
    INSERT INTO meta (name, value) VALUES ('purged_at', now()::text)
        ON CONFLICT (name) DO UPDATE SET value = excluded.value;
    RETURN removed;
END
$$)sql";

void createMissing(PGconn* server, const std::string& s) {
    execute(server, "CREATE SCHEMA IF NOT EXISTS " + s);
    execute(server, "CREATE TABLE IF NOT EXISTS " + s + ".meta (name text PRIMARY KEY, value text NOT NULL)");
    execute(server, "CREATE TABLE IF NOT EXISTS " + s +
                        ".changes (kind text NOT NULL, key text NOT NULL, stamp text NOT NULL, "
                        "device text NOT NULL, deleted boolean NOT NULL, body text, seq bigint NOT NULL, members jsonb, "
                        "PRIMARY KEY (kind, key), CONSTRAINT known_kind " + kKindCheck +
                        ", CONSTRAINT stamp_format " + kStampCheck + ")");
    execute(server, "CREATE INDEX IF NOT EXISTS changes_by_seq ON " + s + ".changes (seq)");
    execute(server, "CREATE SEQUENCE IF NOT EXISTS " + s + ".change_numbers");
    execute(server, "CREATE TABLE IF NOT EXISTS " + s +
                        ".devices (device text PRIMARY KEY, pulled bigint NOT NULL, seen timestamptz NOT NULL)");
    execute(server, "INSERT INTO " + s + ".meta (name, value) VALUES ('version', $1) ON CONFLICT (name) DO NOTHING",
            {std::to_string(kServerSchemaVersion)});
    // Lets a device tell a server it has not met (a new one, or one made again) from the one whose
    // change numbers it remembers.
    execute(server, "INSERT INTO " + s + ".meta (name, value) VALUES ('id', gen_random_uuid()::text) "
                    "ON CONFLICT (name) DO NOTHING");
}

int storedVersion(PGconn* server, const std::string& s) {
    PgResult version = execute(server, "SELECT value FROM " + s + ".meta WHERE name = 'version'");
    return PQntuples(version.get()) == 1 ? std::atoi(PQgetvalue(version.get(), 0, 0)) : 0;
}

// Version 1 had no constraints and no push function. Rows already there are not checked
// (NOT VALID): a device passes over what it cannot read. (The kind check comes with version 4's.)
void upgradeFromVersion1(PGconn* server, const std::string& s) {
    execute(server, "ALTER TABLE " + s + ".changes ADD CONSTRAINT stamp_format " + kStampCheck + " NOT VALID");
}

// Version 2 kept whole records only: each row's members are all at its stamp (NULL). It kept no
// device marks (the table is made with the others) and never removed a tombstone.
void upgradeFromVersion2(PGconn* server, const std::string& s) {
    execute(server, "ALTER TABLE " + s + ".changes ADD COLUMN IF NOT EXISTS members jsonb");
}

// Steps become records of their own: each step a session's body lists becomes a row under the
// session's stamp (as devices stamp them when they upgrade), numbered anew so that every device
// pulls it, and the session keeps its own members. A row that does not read is left as it is.
constexpr const char* kSplitSteps = R"sql(
DO $$
DECLARE
    held record;
BEGIN
    FOR held IN SELECT * FROM changes WHERE kind = 'session' AND NOT deleted LOOP
        BEGIN
            IF jsonb_typeof(held.body::jsonb -> 'steps') = 'array' AND jsonb_array_length(held.body::jsonb -> 'steps') > 0 THEN
                INSERT INTO changes (kind, key, stamp, device, deleted, body, seq, members)
                SELECT 'step', upper(step ->> 'id'), held.stamp, '', false, step::text, nextval('change_numbers'), NULL
                FROM jsonb_array_elements(held.body::jsonb -> 'steps') AS step
                WHERE jsonb_typeof(step) = 'object'
                  AND upper(step ->> 'id') ~ '^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$'
                ON CONFLICT (kind, key) DO NOTHING;
                UPDATE changes SET body = jsonb_set(body::jsonb, '{steps}', '[]')::text, members = members - 'steps'
                WHERE kind = 'session' AND key = held.key;
            END IF;
        EXCEPTION WHEN data_exception THEN
            NULL;
        END;
    END LOOP;
END
$$)sql";

void upgradeFromVersion3(PGconn* server, const std::string& s) {
    execute(server, "ALTER TABLE " + s + ".changes DROP CONSTRAINT IF EXISTS known_kind");
    execute(server, "ALTER TABLE " + s + ".changes ADD CONSTRAINT known_kind " + kKindCheck + " NOT VALID");
    execute(server, "SET LOCAL search_path TO " + s);
    execute(server, kSplitSteps);
}

void upgrade(PGconn* server, const std::string& s, int stored) {
    if (stored < 2) upgradeFromVersion1(server, s);
    if (stored < 3) upgradeFromVersion2(server, s);
    if (stored < 4) upgradeFromVersion3(server, s);
    execute(server, "UPDATE " + s + ".meta SET value = $1 WHERE name = 'version'", {std::to_string(kServerSchemaVersion)});
}

void createFunctions(PGconn* server, const std::string& s) {
    execute(server, "SET LOCAL search_path TO " + s);
    for (const char* function : {kMemberStampFunction, kMergeFunction, kPushFunction, kNotePulledFunction, kPurgeFunction}) {
        execute(server, function);
    }
}

}  // namespace

std::string quotedSchema(PGconn* server, const std::string& schemaName) {
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(server, schemaName.c_str(), schemaName.size()), &PQfreemem);
    if (!quoted) throw std::runtime_error(std::string("the mirror's schema name: ") + PQerrorMessage(server));
    return quoted.get();
}

void prepareServerSchema(PGconn* server, const std::string& schemaName) {
    const std::string s = quotedSchema(server, schemaName);
    try {
        inTransaction(server, [&] {
            // Held to the end of the transaction: a second device waits here instead of racing.
            execute(server, "SELECT pg_advisory_xact_lock(hashtext($1))", {"norvsync schema " + schemaName});
            createMissing(server, s);
            const int stored = storedVersion(server, s);
            if (stored > kServerSchemaVersion) {
                throw std::runtime_error("version " + std::to_string(stored) + " is newer than this program's " +
                                         std::to_string(kServerSchemaVersion));
            }
            if (stored < kServerSchemaVersion) upgrade(server, s, stored);
            createFunctions(server, s);
        });
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("the mirror's server schema: ") + error.what());
    }
}

std::string serverIdentity(PGconn* server, const std::string& schemaName) {
    PgResult id = execute(server, "SELECT value FROM " + quotedSchema(server, schemaName) + ".meta WHERE name = 'id'");
    if (PQntuples(id.get()) != 1) throw std::runtime_error("the mirror's server schema has no id");
    return PQgetvalue(id.get(), 0, 0);
}

}  // namespace norv
