// Connects to the running daemon, asks for its statistics and prints the answer line.
// Build: make build (the binary is build/example_ping).

#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/BlockingClient.hpp"

#include <iostream>

int main() {
    norv::BlockingClient client(norv::DataPaths::fromEnvironment().socketPath);
    try {
        client.connect();
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    norv::Response answer = client.send("stats");
    std::cout << norv::encodeLine(answer).value_or("(unprintable answer)\n");
    return answer.error ? 1 : 0;
}
