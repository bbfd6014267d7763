#include "NorvSyncLib/mirror/ledger/RecordDigest.hpp"

#include "NorvSyncLib/protocol/CanonicalJson.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace norv {
namespace {

// The method fetched once and a context per thread: EVP_Digest looks the method up and makes a
// context on every call, which took a third of a digest's time.
struct Md5Context {
    Md5Context() : method(EVP_MD_fetch(nullptr, "MD5", nullptr)), context(EVP_MD_CTX_new()) {}
    ~Md5Context() {
        EVP_MD_CTX_free(context);
        EVP_MD_free(method);
    }
    Md5Context(const Md5Context&) = delete;
    Md5Context& operator=(const Md5Context&) = delete;
    EVP_MD* method;
    EVP_MD_CTX* context;
};

std::string md5Hex(std::string_view text) {
    thread_local Md5Context md5;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!md5.method || !md5.context || !EVP_DigestInit_ex2(md5.context, md5.method, nullptr) ||
        !EVP_DigestUpdate(md5.context, text.data(), text.size()) || !EVP_DigestFinal_ex(md5.context, md, &size) || size != 16) {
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

// Every member the body has or the stamps list, with its [stamp, base], and "" for the rest, as
// canonical JSON (names in jsonb's order, each once).
std::string stampsOf(const CanonicalMembers* body, std::string_view stamp, std::string_view members) {
    const MemberStamps stamps = MemberStamps::read(std::string(stamp), members);
    std::vector<std::string_view> names;
    std::vector<std::string> listed = stamps.listed();
    for (const auto& name : listed) names.push_back(name);
    if (body) {
        for (const auto& [name, value] : *body) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), jsonbNameBefore);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text = "{";
    const auto add = [&](std::string_view name, const MemberStamp& value) {
        if (text.size() > 1) text += ", ";
        appendCanonicalString(text, name);
        text += ": [";
        appendCanonicalString(text, value.stamp);
        text += ", ";
        appendCanonicalString(text, value.base);
        text += ']';
    };
    add("", stamps.rest());
    for (const auto name : names) {
        if (!name.empty()) add(name, stamps.of(name));
    }
    return text + "}";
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
