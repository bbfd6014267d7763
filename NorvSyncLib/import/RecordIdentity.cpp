#include "NorvSyncLib/import/RecordIdentity.hpp"

#include "NorvSyncLib/protocol/TextForms.hpp"

#include <uuid/uuid.h>

#include <charconv>
#include <cstring>

namespace norv {
namespace {

// Names of imported records' derived uuids: version 5 UUIDs in a namespace of their own.
constexpr uuid_t kImportNamespace = {0x4e, 0x6f, 0x72, 0x76, 0x53, 0x79, 0x6e, 0x63,
                                     0x8a, 0x1d, 0x49, 0x3b, 0x9c, 0x47, 0x20, 0x26};

std::string shortestText(double number) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, number);
    return std::string(text, end);
}

std::string uuidNamed(const std::string& name) {
    uuid_t made;
    uuid_generate_sha1(made, kImportNamespace, name.data(), name.size());
    Uuid bytes;
    std::memcpy(bytes.data(), made, bytes.size());
    return formatUuid(bytes);
}

}  // namespace

// A leading unit separator keeps these names apart from the content-derived ones.
std::string bankIdentityUuid(const std::string& account, const std::string& bankId) {
    return uuidNamed("\x1f" "bank" "\x1f" + account + '\x1f' + bankId);
}

std::string DerivedUuids::next(const TransactionDTO& record) {
    std::string name = record.date + '\x1f' + record.raw + '\x1f' + shortestText(record.amount) + '\x1f' + record.account;
    name += '\x1f' + std::to_string(++seen_[name]);
    return uuidNamed(name);
}

}  // namespace norv
