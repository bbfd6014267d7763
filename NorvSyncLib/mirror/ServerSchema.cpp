#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include "NorvSyncLib/mirror/ServerMergeSql.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace norv {
namespace {

#define SKEW_MILLIS "300000"
#define STAMPS_AHEAD_STATE "22N01"
static_assert(HybridClock::kLargestSkewMillis == 300000 && std::string_view(STAMPS_AHEAD_STATE) == ServerError::kStampsAheadState,
              "the server judges stamps as the devices do, and refuses them with the state the pusher knows");

// Checked by the server for every row: what no device would write (a hand fix, a damaged
// client) is refused instead of reaching every device.
constexpr const char* kKindCheck = "CHECK (kind IN ('transaction', 'session', 'step'))";
constexpr const char* kStampCheck = "CHECK (stamp ~ '^[0-9a-f]{13}\\.[0-9a-f]{8}\\..')";

// Runs with the schema as the search path (fixed into the function), so that its body names
// no schema. Numbers come from the sequence alone, in commit order under the lock. A row is named
// after the pusher only when it is what the pusher sent: the pusher holds it already and does
// not pull it back. A row changes (and is numbered again) when the merge changed it. A push
// stamped ahead of the server's time is refused (the pusher measures its clock again and
// re-stamps); a held row stamped ahead is set back before it merges.
constexpr const char* kPushFunction = R"sql(
CREATE OR REPLACE FUNCTION push_changes(batch json, pusher text) RETURNS void
LANGUAGE plpgsql SET search_path FROM CURRENT AS $$
DECLARE
    x record;
    held changes%ROWTYPE;
    merged record;
    now_millis bigint := (extract(epoch FROM clock_timestamp()) * 1000)::bigint;
    ahead text := lpad(to_hex(now_millis + )sql" SKEW_MILLIS R"sql( + 1), 13, '0');
    floor text := lpad(to_hex(now_millis - )sql" SKEW_MILLIS R"sql(), 13, '0');
    set_back_held boolean;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('norvsync push ' || current_schema()));
    FOR x IN SELECT * FROM json_to_recordset(batch)
             AS r(kind text, key text, stamp text, deleted boolean, body text, members jsonb, life bigint) LOOP
        IF greatest(x.stamp COLLATE "C", greatest_member_stamp(x.members)) >= ahead THEN
            RAISE EXCEPTION USING ERRCODE = ')sql" STAMPS_AHEAD_STATE R"sql(',
                MESSAGE = format('device %s pushed %s %s stamped %s minutes ahead of the server''s time', pusher, x.kind, x.key,
                                 (('x' || lpad(left(x.stamp, 13), 16, '0'))::bit(64)::bigint - now_millis) / 60000);
        END IF;
        -- A body must be an object jsonb reads (a text with a NUL is not): the merge reads it so.
        IF NOT x.deleted AND jsonb_typeof(x.body::jsonb) IS DISTINCT FROM 'object' THEN
            RAISE EXCEPTION USING ERRCODE = 'invalid_text_representation',
                MESSAGE = format('the body of %s %s is not a JSON object', x.kind, x.key);
        END IF;
        SELECT * INTO held FROM changes WHERE kind = x.kind AND key = x.key;
        IF NOT FOUND THEN
            INSERT INTO changes (kind, key, stamp, device, deleted, body, members, seq, life)
            VALUES (x.kind, x.key, x.stamp, pusher, x.deleted, x.body, x.members, nextval('change_numbers'), coalesce(x.life, 0));
            CONTINUE;
        END IF;
        set_back_held := greatest(held.stamp COLLATE "C", greatest_member_stamp(held.members)) >= ahead;
        IF set_back_held THEN
            SELECT jsonb_object_agg(key, CASE WHEN jsonb_typeof(value) = 'array'
                                              THEN jsonb_build_array(set_back(value ->> 0, ahead, floor), set_back(value ->> 1, ahead, floor))
                                              ELSE value END)
            INTO held.members FROM jsonb_each(CASE WHEN jsonb_typeof(held.members) = 'object' THEN held.members ELSE '{}' END);
            held.stamp := greatest(set_back(held.stamp, ahead, floor) COLLATE "C", greatest_member_stamp(held.members));
        END IF;
        SELECT * INTO merged FROM merge_record(held.life, held.deleted, held.body, held.members, held.stamp,
                                               coalesce(x.life, 0), x.deleted, x.body, x.members, x.stamp);
        IF set_back_held OR merged.takes_any OR merged.stamp <> held.stamp OR merged.life <> held.life THEN
            UPDATE changes SET stamp = merged.stamp, life = merged.life, deleted = merged.deleted, body = merged.body,
                members = merged.members, device = CASE WHEN merged.takes_all THEN pusher ELSE '' END,
                seq = nextval('change_numbers')
            WHERE kind = x.kind AND key = x.key;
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
                        "life bigint NOT NULL DEFAULT 0, digest text, "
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

// Records' lives are counted (those already there were changed before: 0), each row keeps its
// digest, and the merge is the devices' own (merge_record, in place of merged_members). The
// digests are filled in once the functions are there (fillDigests).
void upgradeFromVersion4(PGconn* server, const std::string& s) {
    execute(server, "ALTER TABLE " + s + ".changes ADD COLUMN IF NOT EXISTS life bigint NOT NULL DEFAULT 0");
    execute(server, "ALTER TABLE " + s + ".changes ADD COLUMN IF NOT EXISTS digest text");
    execute(server, "DROP FUNCTION IF EXISTS " + s + ".merged_members(jsonb, jsonb, text, jsonb, jsonb, text)");
}

// Rewriting each row lets the trigger write its digest.
void fillDigests(PGconn* server, const std::string& s) { execute(server, "UPDATE " + s + ".changes SET digest = NULL"); }

void upgrade(PGconn* server, const std::string& s, int stored) {
    if (stored < 2) upgradeFromVersion1(server, s);
    if (stored < 3) upgradeFromVersion2(server, s);
    if (stored < 4) upgradeFromVersion3(server, s);
    if (stored < 5) upgradeFromVersion4(server, s);
    execute(server, "UPDATE " + s + ".meta SET value = $1 WHERE name = 'version'", {std::to_string(kServerSchemaVersion)});
}

void createFunctions(PGconn* server, const std::string& s) {
    execute(server, "SET LOCAL search_path TO " + s);
    using namespace server_sql;
    for (const char* function : {kMemberStampFunction, kObjectFunction, kNormalizedStampsFunction, kRecordDigestFunction,
                                 kKeepDigestFunction, kMergeMembersFunction, kMergeRecordFunction, kStampAheadFunctions,
                                 kSetBackFunction, kPushFunction,
                                 kNotePulledFunction, kPurgeFunction}) {
        execute(server, function);
    }
    // Made once: making it again would lock the table against every other device's pull.
    PgResult trigger = execute(server, "SELECT 1 FROM pg_trigger WHERE tgrelid = 'changes'::regclass AND tgname = 'digest_kept'");
    if (PQntuples(trigger.get()) == 0) {
        execute(server, "CREATE TRIGGER digest_kept BEFORE INSERT OR UPDATE ON changes FOR EACH ROW EXECUTE FUNCTION keep_digest()");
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
            if (stored < 5) fillDigests(server, s);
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
