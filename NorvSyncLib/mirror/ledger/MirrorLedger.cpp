/*
 * Keeps the port through which the ledger reaches the store, and lists what is parked as notes for
 * the user.
 */
#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"

#include "NorvSyncLib/mirror/ledger/Parking.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"

namespace norv {

MirrorLedger::MirrorLedger(MirrorPort port) : port_(std::move(port)) {}

std::vector<std::string> MirrorLedger::parkedNotes() {
    constexpr std::int64_t kShown = 20;
    // Borrowed from the readers, so listing takes no turn among the writer's jobs.
    auto db = port_.readers->borrow();
    return parking::notes(*db, port_.clock->wallNow(), kShown);
}

}  // namespace norv
