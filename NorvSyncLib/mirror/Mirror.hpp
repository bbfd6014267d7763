#pragma once
// The mirror (mirror/): the PostgreSQL side of sync (pusher, puller, verification, the server's
// schema), with the mirror's side of the store file in mirror/ledger.
//
// This header: the PostgreSQL mirror of one store: a pusher that ships the store's outbox and a puller that
// brings other devices' changes and verifies, both working on the mirror's ledger of the store
// file (mirror/ledger), which the daemon builds over the store's port. Built by the daemon from
// the configuration; as it starts it applies the changes an earlier version kept for it. Stopped
// before the store stops. status() may be called from any thread.

#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"

#include <memory>

namespace norv {

class MirrorLedger;
class MirrorPuller;
class MirrorPusher;

class Mirror {
public:
    // Starts the pusher and the puller at once; they connect in the background.
    Mirror(MirrorConfig config, std::shared_ptr<MirrorLedger> ledger, MirrorLog log, MirrorPauses pauses = {});
    ~Mirror();
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    // Ends both threads at once (idempotent); the ledger is not used afterwards.
    void stop();
    // What mirror.status answers: the server (host and database only), the connection, what
    // waits to be pushed or is parked, the last push, pull and verification.
    Response::MirrorPayload status() const;

private:
    MirrorConfig config_;
    std::shared_ptr<MirrorLedger> ledger_;
    std::unique_ptr<MirrorPusher> pusher_;
    std::unique_ptr<MirrorPuller> puller_;
};

}  // namespace norv
