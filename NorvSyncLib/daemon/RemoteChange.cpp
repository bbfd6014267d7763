/*
 * Turns a remote change into one log line and then one "sync" event broadcast through the server.
 */
#include "NorvSyncLib/daemon/RemoteChange.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"

namespace norv {

void announceRemoteChange(SocketServer& server) {
    logLine("CloudKit remote change detected, broadcasting to clients");
    server.broadcast(Response::eventNamed("sync"));
}

}  // namespace norv
