#include "NorvSyncLib/import/ImportRecord.hpp"

#include <array>

namespace norv {
namespace {

constexpr auto kKeys = [] {
    std::array<std::string_view, fieldCount<TransactionDTO>> keys{};
    size_t i = 0;
    forEachField<TransactionDTO>([&](const auto& field) { keys[i++] = field.key; });
    return keys;
}();

}  // namespace

std::optional<size_t> transactionFieldNamed(std::string_view key) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

std::string_view transactionFieldKey(size_t field) { return kKeys.at(field); }

}  // namespace norv
