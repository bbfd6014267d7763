#include "NorvSyncLib/store/MirroredKinds.hpp"

#include <array>

namespace norv {
namespace {

constexpr std::array<MirroredKind, 2> kKinds{{
    {kTransactionKind, "transactions", mirroredTransactionBody, applyMirroredTransaction},
    {kSessionKind, "sessions", mirroredSessionBody, applyMirroredSession},
}};

}  // namespace

std::span<const MirroredKind> mirroredKinds() { return kKinds; }

const MirroredKind* mirroredKind(std::string_view name) {
    for (const auto& kind : kKinds) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

void deleteMirrored(sqlite::Database& db, const MirroredKind& kind, const std::string& keyBlob) {
    db.prepared(std::string("DELETE FROM ") + kind.table + " WHERE uuid = ?")->bind(1, keyBlob).run();
}

}  // namespace norv
