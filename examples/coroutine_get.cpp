// Connects to the running daemon with the coroutine client, asks for one transaction and prints
// the answer line. Build: make build (the binary is build/example_coroutine_get UUID).

#include "NorvSyncLib/daemon/DataPaths.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/SocketClient.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <iostream>

asio::awaitable<int> printTransaction(norv::SocketClient& client, std::string key) {
    co_await client.connect();
    // Name the awaitable, then await it: g++ 12 destroys temporaries made inside a co_await
    // expression (here the Params) twice.
    auto sending = client.send("get", norv::Request::Params{.uuid = key});
    norv::Response answer = co_await std::move(sending);
    std::cout << norv::encodeLine(answer).value_or("(unprintable answer)\n");
    co_await client.disconnect();
    co_return answer.error ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: example_coroutine_get UUID\n";
        return 2;
    }
    asio::io_context io;
    norv::SocketClient client(io.get_executor(), norv::DataPaths::fromEnvironment().socketPath);
    int status = 1;
    asio::co_spawn(io, printTransaction(client, argv[1]), [&status](std::exception_ptr failure, int result) {
        try {
            if (failure) std::rethrow_exception(failure);
            status = result;
        } catch (const std::exception& error) {
            std::cerr << error.what() << "\n";  // e.g. "cannot connect to ...: No such file or directory"
        }
    });
    io.run();
    return status;
}
