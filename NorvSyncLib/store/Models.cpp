/*
 * Converts between the store's in-memory models and the transfer records. Identifiers and times
 * become text on the way out, and stored JSON bytes are passed on as text only if they are valid
 * UTF-8. A session converts its steps through the step's own conversion, after putting them in
 * order.
 */
#include "NorvSyncLib/store/Models.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"

#include <algorithm>

namespace norv {
namespace {

std::optional<std::string> optionalUuidText(const std::optional<Uuid>& uuid) {
    if (!uuid) return std::nullopt;
    return formatUuid(*uuid);
}

// A stored document as text: its UTF-8 bytes, or `fallback` when they are empty or not UTF-8.
std::string documentText(const Bytes& bytes, const char* fallback) {
    // Checks the encoding only; bytes that are valid UTF-8 but not JSON pass through unchanged.
    return !bytes.empty() && isValidUtf8(bytes) ? bytes : fallback;
}

}  // namespace

Transaction makeTransaction(const Uuid& uuid, TimePoint date, const TransactionDTO& record) {
    // The clock is read once, so importedAt and modifiedAt start exactly equal.
    const TimePoint now = currentTime();
    // The values are matched to Transaction's fields by position, so a field added or moved there
    // must be added or moved here too.
    return {uuid,       date,       record.raw,  record.desc, record.amount,      record.balance, record.account,
            record.cat, record.sub, record.tags, record.type, record.needsReview, now,            now};
}

SessionStepDTO SessionStep::toDTO() const {
    std::optional<std::string> clusters;
    // Unlike the scope and actions, the grouping has no fallback document: bytes that are not
    // UTF-8 leave it absent.
    if (groupingJSON && isValidUtf8(*groupingJSON)) clusters = *groupingJSON;
    return {formatUuid(uuid),
            formatUuid(sessionId),
            optionalUuidText(parentStepId),
            orderIndex,
            kindRaw,
            wizardRaw,
            title,
            documentText(scopeJSON, "{}"),
            std::move(clusters),
            documentText(actionsJSON, "[]"),
            groupingScopeHash,
            statusRaw,
            formatTimestamp(createdAt),
            formatTimestamp(updatedAt)};
}

SessionDTO Session::toDTO() const {
    // Sorting pointers leaves the stored steps in their own order and avoids copying them. Steps
    // that were never set give an empty list, the same as a session with none.
    std::vector<const SessionStep*> ordered;
    if (steps) {
        for (const auto& step : *steps) ordered.push_back(&step);
    }
    // Steps sharing an orderIndex keep their stored order: A(2), B(0), C(2) comes out as B, A, C.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SessionStep* a, const SessionStep* b) { return a->orderIndex < b->orderIndex; });
    std::vector<SessionStepDTO> stepRecords;
    stepRecords.reserve(ordered.size());
    for (const auto* step : ordered) stepRecords.push_back(step->toDTO());
    return {formatUuid(uuid), name,  statusRaw, optionalUuidText(rootStepId), optionalUuidText(currentStepId),
            color,            icon,  notes,     formatTimestamp(createdAt),   formatTimestamp(updatedAt),
            std::move(stepRecords)};
}

std::optional<Uuid> parseOptionalUuid(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parseUuid(*text);
}

}  // namespace norv
