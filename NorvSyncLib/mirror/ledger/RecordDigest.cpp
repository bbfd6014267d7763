#include "NorvSyncLib/mirror/ledger/RecordDigest.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace norv {

DigestPlace digestPlace(std::string_view kind, std::string_view key, std::string_view stamp) {
    std::string text;
    text.reserve(kind.size() + key.size() + stamp.size() + 2);
    text.append(kind).append(1, '|').append(key).append(1, '|').append(stamp);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &size, EVP_md5(), nullptr) || size != 16) {
        throw std::runtime_error("MD5 is not available");
    }
    // Bits 0-11 the bucket, bits 12-75 the hash, as PostgreSQL reads the hex text's digits.
    const int bucket = (md[0] << 4) | (md[1] >> 4);
    std::uint64_t hash = md[1] & 0x0f;
    for (int i = 2; i < 9; ++i) hash = (hash << 8) | md[i];
    hash = (hash << 4) | (md[9] >> 4);
    return {bucket, static_cast<std::int64_t>(hash)};
}

}  // namespace norv
