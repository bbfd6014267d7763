#include "NorvSyncLib/mirror/ledger/RecordDigest.hpp"

#include "NorvSyncLib/protocol/CanonicalJson.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace norv {
namespace {

std::string md5Hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &size, EVP_md5(), nullptr) || size != 16) {
        throw std::runtime_error("MD5 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (unsigned int i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[md[i] >> 4];
        hex[2 * i + 1] = kHex[md[i] & 0xf];
    }
    return hex;
}

std::string pairText(const MemberStamp& stamp) { return "[" + encodeText(stamp.stamp) + "," + encodeText(stamp.base) + "]"; }

// Every member the body has or the stamps list, with its stamp, and "" for the rest.
std::string stampsOf(const CanonicalMembers* body, std::string_view stamp, std::string_view members) {
    const MemberStamps stamps = MemberStamps::read(std::string(stamp), members);
    std::string text = "{\"\":" + pairText(stamps.rest());
    const auto add = [&](const std::string& name) {
        if (!name.empty()) text += "," + encodeText(name) + ":" + pairText(stamps.of(name));
    };
    for (const auto& name : stamps.listed()) add(name);
    for (const auto& [name, value] : body ? *body : CanonicalMembers{}) add(name);
    return canonicalJson(text + "}").value_or(text);  // a repeated name is kept once
}

}  // namespace

std::string recordDigest(const RecordContents& record) {
    std::string text;
    text.append(record.kind).append(1, '|').append(record.key).append(1, '|').append(record.stamp);
    text.append(1, '|').append(std::to_string(record.life)).append(1, '|');
    if (record.deleted) return md5Hex(text.append(1, '-'));
    // An object as its members; any other JSON canonically; what is not JSON as it is.
    const std::optional<CanonicalMembers> object = canonicalMembers(record.body);
    const std::optional<std::string> other = object ? std::nullopt : canonicalJson(record.body);
    text.append(object ? canonicalObject(*object) : other ? *other : std::string(record.body)).append(1, '|');
    text.append(stampsOf(object ? &*object : nullptr, record.stamp, record.members));
    return md5Hex(text);
}

DigestPlace digestPlace(std::string_view digest) {
    const auto nibble = [&](size_t at) -> std::uint64_t {
        const char c = at < digest.size() ? digest[at] : '0';
        if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint64_t>(c - 'a' + 10);
        return 0;
    };
    // Digits 1-3 the bucket, 4-19 the hash, as PostgreSQL reads the hex text.
    const int bucket = static_cast<int>((nibble(0) << 8) | (nibble(1) << 4) | nibble(2));
    std::uint64_t hash = 0;
    for (size_t i = 3; i < 19; ++i) hash = (hash << 4) | nibble(i);
    return {bucket, static_cast<std::int64_t>(hash)};
}

}  // namespace norv
