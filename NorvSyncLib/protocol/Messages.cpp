/*
 * Translates between a request's method text and the Method enum by scanning one constant table in
 * both directions, so a pair entered there serves reading and writing alike.
 */
#include "NorvSyncLib/protocol/Messages.hpp"

#include <array>
#include <utility>

namespace norv {
namespace {

// The stated size must equal the number of entries: with a larger one the spare slots would be
// zero-filled to Method::list with an empty text, and an empty method text would then be read as
// list.
constexpr std::array<std::pair<Method, std::string_view>, 17> kMethodTexts{{
    {Method::list, "list"},
    {Method::get, "get"},
    {Method::upsert, "upsert"},
    {Method::delete_, "delete"},
    {Method::stats, "stats"},
    {Method::ping, "ping"},
    {Method::sessions_list, "sessions.list"},
    {Method::sessions_get, "sessions.get"},
    {Method::sessions_upsert, "sessions.upsert"},
    {Method::sessions_delete, "sessions.delete"},
    {Method::mirror_status, "mirror.status"},
    {Method::changes, "changes"},
    {Method::changes_subscribe, "changes.subscribe"},
    {Method::changes_unsubscribe, "changes.unsubscribe"},
    {Method::report, "report"},
    {Method::backup, "backup"},
    {Method::mirror_conflicts, "mirror.conflicts"},
}};

}  // namespace

std::optional<Method> methodFromText(std::string_view text) {
    for (const auto& [method, wireText] : kMethodTexts) {
        if (wireText == text) return method;
    }
    return std::nullopt;
}

std::string_view methodText(Method method) {
    for (const auto& [candidate, wireText] : kMethodTexts) {
        if (candidate == method) return wireText;
    }
    return {};
}

}  // namespace norv
