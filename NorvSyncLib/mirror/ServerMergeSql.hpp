#pragma once
// The rule of a record on the server, in SQL: what a record is (RecordDigest.hpp) and how two
// versions of it merge (RecordMerge.hpp), function by function as the devices compute them, so
// that the server decides by stamps and lives alone. Only the server's schema (ServerSchema.cpp)
// creates them; the differential tests hold them to the devices' rule.

namespace norv::server_sql {

// A member's [stamp, base]: listed, or the stamp of the members not listed, or the record's.
inline constexpr const char* kMemberStampFunction = R"sql(
CREATE OR REPLACE FUNCTION member_stamp(members jsonb, member text, record_stamp text) RETURNS jsonb
LANGUAGE sql IMMUTABLE AS $$
    SELECT coalesce(members -> member, members -> '', jsonb_build_array(record_stamp, ''))
$$)sql";

// A text as a JSON object, or NULL when it is not one (or not JSON jsonb reads: a string with a
// NUL, say).
inline constexpr const char* kObjectFunction = R"sql(
CREATE OR REPLACE FUNCTION json_object_or_null(body text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    value jsonb;
BEGIN
    value := body::jsonb;
    RETURN CASE WHEN jsonb_typeof(value) = 'object' THEN value END;
EXCEPTION WHEN others THEN
    RETURN NULL;
END
$$)sql";

// What RecordDigest.hpp says a record is, and its MD5: kept in each row by a trigger, so that a
// verification only adds them up, and a row changed by hand is compared as it now is.
inline constexpr const char* kNormalizedStampsFunction = R"sql(
CREATE OR REPLACE FUNCTION normalized_stamps(body jsonb, members jsonb, record_stamp text) RETURNS jsonb
LANGUAGE sql IMMUTABLE SET search_path FROM CURRENT AS $$
    SELECT jsonb_build_object('', member_stamp(members, '', record_stamp))
           || coalesce(jsonb_object_agg(m, member_stamp(members, m, record_stamp)), '{}')
    FROM (SELECT jsonb_object_keys(coalesce(body, '{}')) AS m
          UNION SELECT jsonb_object_keys(CASE WHEN jsonb_typeof(members) = 'object' THEN members ELSE '{}' END)) names
    WHERE m <> ''
$$)sql";
inline constexpr const char* kRecordDigestFunction = R"sql(
CREATE OR REPLACE FUNCTION record_digest(kind text, key text, stamp text, life bigint, deleted boolean, body text,
    members jsonb) RETURNS text
LANGUAGE plpgsql IMMUTABLE SET search_path FROM CURRENT AS $$
DECLARE
    head text := kind || '|' || key || '|' || stamp || '|' || life || '|';
    value jsonb;
BEGIN
    IF deleted THEN
        RETURN md5(head || '-');
    END IF;
    BEGIN
        value := body::jsonb;
    EXCEPTION WHEN others THEN
        RETURN md5(head || coalesce(body, '') || '|' || normalized_stamps(NULL, members, stamp)::text);
    END;
    RETURN md5(head || value::text || '|'
               || normalized_stamps(CASE WHEN jsonb_typeof(value) = 'object' THEN value END, members, stamp)::text);
END
$$)sql";
inline constexpr const char* kKeepDigestFunction = R"sql(
CREATE OR REPLACE FUNCTION keep_digest() RETURNS trigger
LANGUAGE plpgsql SET search_path FROM CURRENT AS $$
BEGIN
    NEW.digest := record_digest(NEW.kind, NEW.key, NEW.stamp, NEW.life, NEW.deleted, NEW.body, NEW.members);
    RETURN NEW;
END
$$)sql";

// The merge of RecordMerge.hpp, as the devices compute it, deciding by stamps and lives alone:
// for each member, the [stamp, base] with the greater stamp (ties keep the held one) and its
// value; the members neither lists at the greater of the two stamps for them; the record's stamp
// the greatest of all. The stamps are written as MemberStamps::text() writes them: "" only when
// not [stamp, ''], a member only when not at the rest's. Stamps compare as bytes. takes_any: some
// of the result is the pushed record's; takes_all: the result is the pushed record.
inline constexpr const char* kMergeMembersFunction = R"sql(
CREATE OR REPLACE FUNCTION merge_members(old_body jsonb, old_members jsonb, old_stamp text,
    new_body jsonb, new_members jsonb, new_stamp text, OUT body jsonb, OUT members jsonb, OUT stamp text,
    OUT takes_any boolean, OUT takes_all boolean)
LANGUAGE sql IMMUTABLE SET search_path FROM CURRENT AS $$
    WITH rests AS (
        SELECT o, n, (n ->> 0) COLLATE "C" > (o ->> 0) COLLATE "C" AS rest_new
        FROM (SELECT member_stamp(old_members, '', old_stamp) AS o, member_stamp(new_members, '', new_stamp) AS n) r),
    names AS (
        SELECT jsonb_object_keys(old_body) AS m UNION SELECT jsonb_object_keys(new_body)
        UNION SELECT jsonb_object_keys(coalesce(old_members, '{}')) UNION SELECT jsonb_object_keys(coalesce(new_members, '{}'))),
    chosen AS (
        SELECT m, takes_new, CASE WHEN takes_new THEN n ELSE o END AS kept, (n ->> 0) COLLATE "C" < (o ->> 0) COLLATE "C" AS keeps_old
        FROM (SELECT m, o, n, (n ->> 0) COLLATE "C" > (o ->> 0) COLLATE "C" AS takes_new
              FROM (SELECT m, member_stamp(old_members, m, old_stamp) AS o, member_stamp(new_members, m, new_stamp) AS n
                    FROM names WHERE m <> '') s) t),
    rest AS (
        SELECT CASE WHEN rest_new THEN n ELSE o END AS kept, rest_new, (o ->> 0) COLLATE "C" <= (n ->> 0) COLLATE "C" AS rest_all
        FROM rests),
    top AS (
        SELECT greatest(old_stamp COLLATE "C", new_stamp COLLATE "C", (SELECT kept ->> 0 FROM rest) COLLATE "C",
                        (SELECT max((kept ->> 0) COLLATE "C") FROM chosen)) AS s)
    SELECT coalesce((SELECT jsonb_object_agg(m, CASE WHEN takes_new THEN new_body -> m ELSE old_body -> m END)
                     FROM chosen WHERE CASE WHEN takes_new THEN new_body ? m ELSE old_body ? m END), '{}'),
           nullif(CASE WHEN rest.kept = jsonb_build_array(top.s, '') THEN '{}'::jsonb ELSE jsonb_build_object('', rest.kept) END
                  || coalesce((SELECT jsonb_object_agg(m, c.kept) FROM chosen c WHERE c.kept <> rest.kept), '{}'), '{}'),
           top.s,
           rest.rest_new OR coalesce((SELECT bool_or(takes_new) FROM chosen), false),
           rest.rest_all AND NOT coalesce((SELECT bool_or(keeps_old) FROM chosen), false)
    FROM rest, top
$$)sql";
inline constexpr const char* kMergeRecordFunction = R"sql(
CREATE OR REPLACE FUNCTION merge_record(old_life bigint, old_deleted boolean, old_body text, old_members jsonb,
    old_stamp text, new_life bigint, new_deleted boolean, new_body text, new_members jsonb, new_stamp text,
    OUT life bigint, OUT deleted boolean, OUT body text, OUT members jsonb, OUT stamp text, OUT takes_any boolean,
    OUT takes_all boolean)
LANGUAGE plpgsql IMMUTABLE SET search_path FROM CURRENT AS $$
DECLARE
    by_members boolean;
    new_wins boolean := new_stamp COLLATE "C" > old_stamp COLLATE "C";
    old_object jsonb;
    new_object jsonb;
    merged record;
BEGIN
    IF old_life = 0 OR new_life = 0 THEN
        by_members := NOT old_deleted AND NOT new_deleted;
    ELSIF old_life <> new_life THEN
        by_members := false;
        new_wins := new_life > old_life;
    ELSE
        by_members := NOT old_deleted AND NOT new_deleted;
    END IF;
    IF by_members THEN
        old_object := json_object_or_null(old_body);
        new_object := json_object_or_null(new_body);
    END IF;
    IF old_object IS NOT NULL AND new_object IS NOT NULL THEN
        SELECT * INTO merged FROM merge_members(old_object, old_members, old_stamp, new_object, new_members, new_stamp);
        life := greatest(old_life, new_life);
        deleted := false;
        body := merged.body::text;
        members := merged.members;
        stamp := merged.stamp;
        takes_any := merged.takes_any OR new_life > old_life;
        takes_all := merged.takes_all AND new_life >= old_life;
    ELSIF new_wins THEN
        SELECT new_life, new_deleted, new_body, new_members, new_stamp, true, true
        INTO life, deleted, body, members, stamp, takes_any, takes_all;
    ELSE
        SELECT old_life, old_deleted, old_body, old_members, old_stamp, false, false
        INTO life, deleted, body, members, stamp, takes_any, takes_all;
    END IF;
END
$$)sql";

// Time is the server's: a stamp whose time part is at or past `ahead` (the server's time and the
// largest skew a measured clock may have) is ahead of it. The greatest stamp a member of a record
// names, and a record's stamps with those ahead of the server's time set back to `floor` (their
// counter and device kept), as a row from before the server judged them (a hand, a clock never
// measured) has them: such a row then takes later edits by the same rule as any other.
inline constexpr const char* kStampAheadFunctions = R"sql(
CREATE OR REPLACE FUNCTION greatest_member_stamp(members jsonb) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT max((value ->> 0) COLLATE "C") FROM jsonb_each(CASE WHEN jsonb_typeof(members) = 'object' THEN members ELSE '{}' END)
    WHERE jsonb_typeof(value) = 'array'
$$)sql";
inline constexpr const char* kSetBackFunction = R"sql(
CREATE OR REPLACE FUNCTION set_back(stamp text, ahead text, floor text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN stamp COLLATE "C" >= ahead THEN floor || substr(stamp, 14) ELSE stamp END
$$)sql";

}  // namespace norv::server_sql
