#pragma once
// The library's vocabulary of cloud-sync failures, each with a fixed text (its what()). The
// in-memory stores throw one only when a caller arms it. A plain value.

#include "NorvSyncLib/protocol/Records.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace norv {

class MockSyncError : public std::exception {
public:
    enum class Kind { conflict, partialFailure, networkUnavailable, quotaExceeded, authenticationFailed };

    static MockSyncError conflict(TransactionDTO serverRecord);
    static MockSyncError partialFailure(std::int64_t succeeded, std::int64_t failed);
    static MockSyncError networkUnavailable();
    static MockSyncError quotaExceeded();
    static MockSyncError authenticationFailed();

    Kind kind() const { return kind_; }
    // The server's record of a conflict; empty for the other kinds.
    const std::optional<TransactionDTO>& serverRecord() const { return serverRecord_; }
    std::int64_t succeeded() const { return succeeded_; }
    std::int64_t failed() const { return failed_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    MockSyncError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    std::string description_;
    std::optional<TransactionDTO> serverRecord_;
    std::int64_t succeeded_ = 0;
    std::int64_t failed_ = 0;
};

}  // namespace norv
