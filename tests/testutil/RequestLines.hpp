#pragma once
// Request lines as a client writes them to the daemon's socket, line feed included.

#include "NorvSyncLib/protocol/Codec.hpp"

#include <cstdint>
#include <string>

namespace norv::test {

inline std::string requestLine(std::int64_t id, const std::string& method, const Request::Params& params = {}) {
    return *encodeLine(Request{id, method, params});
}

inline std::string upsertLine(std::int64_t id, const TransactionDTO& record) {
    return requestLine(id, "upsert", Request::Params{.transaction = record});
}

}  // namespace norv::test
