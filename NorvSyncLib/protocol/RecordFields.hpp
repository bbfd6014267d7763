#pragma once
// One table per record: its fields in their JSON order, each with its key, its member and its
// role. The codec reads and writes records by walking it; so do the bank-file importer and
// exporter, the import's merge and comparison, and the tables `norv` prints. Adding a field to a
// record is one line here (and its store column): a record member that is missing from its table
// fails to compile.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace norv {

// What a field is beyond its type, for those that read or write records as text.
enum class FieldRole {
    value,     // data a person or a bank gives
    identity,  // the record's key (a UUID)
    day,       // a day date, yyyy-MM-dd
    stamp,     // set by the store (import and modification times): not data of the record
};

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    FieldRole role = FieldRole::value;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, FieldRole role = FieldRole::value) {
    return {key, member, role};
}

// Specialised for each record and message; std::optional members are optional, all others
// required.
template <class Record>
struct Schema;

// Whether a member is optional (std::optional), for those that walk the tables.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct Schema<TransactionDTO> {
    using R = TransactionDTO;
    static constexpr auto fields = std::make_tuple(
        field("uuid", &R::uuid, FieldRole::identity), field("date", &R::date, FieldRole::day), field("raw", &R::raw),
        field("desc", &R::desc), field("amount", &R::amount), field("balance", &R::balance),
        field("account", &R::account), field("cat", &R::cat), field("sub", &R::sub), field("tags", &R::tags),
        field("type", &R::type), field("needsReview", &R::needsReview),
        field("importedAt", &R::importedAt, FieldRole::stamp), field("modifiedAt", &R::modifiedAt, FieldRole::stamp));
};

template <>
struct Schema<SessionStepDTO> {
    using R = SessionStepDTO;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id, FieldRole::identity), field("sessionId", &R::sessionId), field("parentStepId", &R::parentStepId),
        field("orderIndex", &R::orderIndex), field("kind", &R::kind), field("wizard", &R::wizard),
        field("title", &R::title), field("scopeJSON", &R::scopeJSON), field("clustersJSON", &R::clustersJSON),
        field("actionsJSON", &R::actionsJSON), field("groupingScopeHash", &R::groupingScopeHash),
        field("status", &R::status), field("createdAt", &R::createdAt, FieldRole::stamp),
        field("updatedAt", &R::updatedAt, FieldRole::stamp));
};

template <>
struct Schema<SessionDTO> {
    using R = SessionDTO;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id, FieldRole::identity), field("name", &R::name), field("status", &R::status),
        field("rootStepId", &R::rootStepId), field("currentStepId", &R::currentStepId), field("color", &R::color),
        field("icon", &R::icon), field("notes", &R::notes), field("createdAt", &R::createdAt, FieldRole::stamp),
        field("updatedAt", &R::updatedAt, FieldRole::stamp), field("steps", &R::steps));
};

template <>
struct Schema<ChangeDTO> {
    using R = ChangeDTO;
    static constexpr auto fields = std::make_tuple(field("n", &R::n), field("kind", &R::kind),
                                                   field("key", &R::key, FieldRole::identity),
                                                   field("deleted", &R::deleted), field("source", &R::source),
                                                   field("conflict", &R::conflict));
};

template <>
struct Schema<ReportRowDTO> {
    using R = ReportRowDTO;
    static constexpr auto fields = std::make_tuple(
        field("month", &R::month), field("category", &R::category), field("account", &R::account),
        field("debits", &R::debits), field("credits", &R::credits), field("debitCount", &R::debitCount),
        field("creditCount", &R::creditCount));
};

template <>
struct Schema<BackupDTO> {
    using R = BackupDTO;
    static constexpr auto fields = std::make_tuple(field("path", &R::path), field("transactions", &R::transactions),
                                                   field("sessions", &R::sessions), field("bytes", &R::bytes));
};

template <>
struct Schema<ConflictDTO> {
    using R = ConflictDTO;
    static constexpr auto fields = std::make_tuple(
        field("kind", &R::kind), field("key", &R::key, FieldRole::identity), field("field", &R::field),
        field("kept", &R::kept), field("overwritten", &R::overwritten), field("keptDevice", &R::keptDevice),
        field("keptAt", &R::keptAt), field("overwrittenDevice", &R::overwrittenDevice),
        field("overwrittenAt", &R::overwrittenAt), field("noticedAt", &R::noticedAt));
};

// Calls visit(field) for each field of the record's table, in order.
template <class Record, class Visit>
constexpr void forEachField(Visit&& visit) {
    std::apply([&](const auto&... fields) { (visit(fields), ...); }, Schema<Record>::fields);
}

namespace detail {

// Converts to anything: counts how many values brace-initialise an aggregate.
struct AnyValue {
    template <class T>
    operator T() const;
};

template <class T, class... Values>
constexpr size_t memberCount() {
    if constexpr (requires { T{Values{}..., AnyValue{}}; }) {
        return memberCount<T, Values..., AnyValue>();
    } else {
        return sizeof...(Values);
    }
}

}  // namespace detail

template <class Record>
constexpr size_t fieldCount = std::tuple_size_v<std::decay_t<decltype(Schema<Record>::fields)>>;

static_assert(detail::memberCount<TransactionDTO>() == fieldCount<TransactionDTO>, "every member in the table");
static_assert(detail::memberCount<SessionStepDTO>() == fieldCount<SessionStepDTO>, "every member in the table");
static_assert(detail::memberCount<SessionDTO>() == fieldCount<SessionDTO>, "every member in the table");
static_assert(detail::memberCount<ChangeDTO>() == fieldCount<ChangeDTO>, "every member in the table");
static_assert(detail::memberCount<ReportRowDTO>() == fieldCount<ReportRowDTO>, "every member in the table");
static_assert(detail::memberCount<BackupDTO>() == fieldCount<BackupDTO>, "every member in the table");
static_assert(detail::memberCount<ConflictDTO>() == fieldCount<ConflictDTO>, "every member in the table");

}  // namespace norv
