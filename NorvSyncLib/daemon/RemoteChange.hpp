#pragma once
// The push path of the daemon: a change that arrived in the store from elsewhere is logged and
// announced to every connected client as {"event":"sync"}. Callable from any thread.

namespace norv {

class SocketServer;

void announceRemoteChange(SocketServer& server);

}  // namespace norv
