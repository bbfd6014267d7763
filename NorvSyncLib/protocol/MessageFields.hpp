/*
 * Binds each JSON key of a request or response to a pointer to the struct member that holds it.
 * FieldWriter visits a table from first to last, while the reader looks up each incoming key and
 * calls that field's reader. A member that is itself a message or record leads on to its own
 * Schema, so one call handles the whole nested line. Whether a key is required follows from the
 * member's type: anything but an optional must be present and not null.
 */
#pragma once
// One table per message of the socket protocol, as RecordFields.hpp has one per record: its
// fields in their JSON order. The codec reads and writes messages by walking them. Internal to
// the protocol's files.

#include "NorvSyncLib/protocol/RecordFields.hpp"

#include <tuple>

namespace norv {

template <>
struct Schema<Request::Params> {
    using R = Request::Params;
    // Lookup resumes after the last key found: "limit" as the first key is found at index 5, so
    // "offset" at 6 then matches at once. Other orders still read, only with more comparisons. A
    // table may hold at most 32 fields, because the reader marks those seen in a 32-bit mask.
    static constexpr auto fields = std::make_tuple(
        field("from", &R::from), field("to", &R::to), field("search", &R::search), field("category", &R::category),
        field("account", &R::account), field("limit", &R::limit), field("offset", &R::offset),
        field("uuid", &R::uuid), field("transaction", &R::transaction), field("session", &R::session),
        field("since", &R::since), field("groupBy", &R::groupBy), field("path", &R::path),
        field("uuids", &R::uuids));
};

template <>
struct Schema<Request> {
    using R = Request;
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("method", &R::method), field("params", &R::params));
};

template <>
struct Schema<Response::DateRangeDTO> {
    using R = Response::DateRangeDTO;
    // An unreadable value here fails the entire response, not just the range.
    static constexpr auto fields = std::make_tuple(field("earliest", &R::earliest), field("latest", &R::latest));
};

template <>
struct Schema<Response::StatsPayload> {
    using R = Response::StatsPayload;
    static constexpr auto fields = std::make_tuple(
        field("totalCount", &R::totalCount), field("totalDebits", &R::totalDebits),
        field("totalCredits", &R::totalCredits), field("categories", &R::categories),
        field("accounts", &R::accounts), field("dateRange", &R::dateRange));
};

template <>
struct Schema<Response::MirrorPayload> {
    using R = Response::MirrorPayload;
    static constexpr auto fields = std::make_tuple(
        field("configured", &R::configured), field("server", &R::server), field("schema", &R::schema),
        field("connected", &R::connected), field("pending", &R::pending), field("lastPush", &R::lastPush),
        field("lastPull", &R::lastPull), field("lastError", &R::lastError), field("waiting", &R::waiting),
        field("verified", &R::verified), field("inStep", &R::inStep), field("repaired", &R::repaired),
        field("parked", &R::parked), field("device", &R::device), field("clock", &R::clock));
};

template <>
struct Schema<Response::ResultPayload> {
    using R = Response::ResultPayload;
    // ListAnswerWriter writes "transactions" and then "count" by hand, so these two must keep this
    // order for its line to equal encodeLine's.
    static constexpr auto fields = std::make_tuple(
        field("transactions", &R::transactions), field("count", &R::count), field("ok", &R::ok),
        field("stats", &R::stats), field("sessions", &R::sessions), field("session", &R::session),
        field("mirror", &R::mirror), field("changes", &R::changes), field("cursor", &R::cursor),
        field("more", &R::more), field("report", &R::report), field("backup", &R::backup),
        field("conflicts", &R::conflicts));
};

template <>
struct Schema<Response> {
    using R = Response;
    // "changes" and "cursor" also occur inside the result; each object is matched against its own
    // table, so they don't clash.
    static constexpr auto fields = std::make_tuple(field("id", &R::id), field("result", &R::result),
                                                   field("error", &R::error), field("event", &R::event),
                                                   field("changes", &R::changes), field("resync", &R::resync),
                                                   field("cursor", &R::cursor));
};

}  // namespace norv
