/*
 * Builds each kind of sync error through the private constructor, with a fixed kind and text, and
 * adds the server's record or the two counts only where the kind has them.
 */
#include "NorvSyncLib/memory/MockSyncError.hpp"

namespace norv {

MockSyncError MockSyncError::conflict(TransactionDTO serverRecord) {
    MockSyncError error(Kind::conflict, "Server record changed");
    error.serverRecord_ = std::move(serverRecord);
    return error;
}

MockSyncError MockSyncError::partialFailure(std::int64_t succeeded, std::int64_t failed) {
    MockSyncError error(Kind::partialFailure, "Partial failure: " + std::to_string(succeeded) + " succeeded, " +
                                                  std::to_string(failed) + " failed");
    // Kept as numbers too, so that a catcher need not read them out of the text.
    error.succeeded_ = succeeded;
    error.failed_ = failed;
    return error;
}

MockSyncError MockSyncError::networkUnavailable() { return {Kind::networkUnavailable, "Network unavailable"}; }
MockSyncError MockSyncError::quotaExceeded() { return {Kind::quotaExceeded, "iCloud quota exceeded"}; }
MockSyncError MockSyncError::authenticationFailed() { return {Kind::authenticationFailed, "Authentication failed"}; }

}  // namespace norv
