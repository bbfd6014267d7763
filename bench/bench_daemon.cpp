// Load generator for the real daemon over its socket, with floors measured in the same run:
//  - "ping" through SocketClient with 1 and with 64 requests in flight, beside a bare Unix-socket
//    round trip (an in-process echo of the same line);
//  - the daemon's resident memory after 100,000 upserts;
//  - the daemon's peak resident memory during "stats" on 100,000 and 1,000,000 transactions.

#include "BenchUtil.hpp"

#include "NorvSyncLib/transport/SocketClient.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

using namespace norv;
using namespace norv::bench;
using Clock = std::chrono::steady_clock;

// Takes a copy because nth_element reorders it. For an even count this is the upper of the two
// middle values: {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The rate comes from elapsed time and not from the latencies, so requests in flight together
// raise it: 64 at a steady 320 us each make about 200,000 req/s.
void report(const std::string& name, size_t requests, double seconds, const std::vector<double>& latenciesUs) {
    std::printf("%-36s %10.0f req/s   median %7.1f us\n", name.c_str(), requests / seconds, median(latenciesUs));
}

// `inFlight` coroutines each send `each` pings one after another.
void pingThroughClient(const std::string& socketPath, int inFlight, int each) {
    asio::thread_pool pool(2);
    SocketClient client(pool.get_executor(), socketPath);
    asio::co_spawn(pool, client.connect(), asio::use_future).get();
    // One list per coroutine, all created up front: two pool threads can then append at once
    // without a lock, as no list is shared.
    std::vector<std::vector<double>> latencies(inFlight);
    const auto start = Clock::now();
    std::vector<std::future<void>> callers;
    for (int c = 0; c < inFlight; ++c) {
        callers.push_back(asio::co_spawn(
            pool,
            [&client, &latencies, c, each]() -> asio::awaitable<void> {
                for (int i = 0; i < each; ++i) {
                    const auto sent = Clock::now();
                    Response answer = co_await client.send("ping");
                    // The exception travels through the coroutine's future and is thrown again by
                    // get() below.
                    if (!answer.result) throw std::runtime_error("ping failed");
                    latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                }
            },
            asio::use_future));
    }
    // Waits for every coroutine, so the lists are complete before they are merged and the end time
    // covers all requests.
    for (auto& caller : callers) caller.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    report("ping via SocketClient, " + std::to_string(inFlight) + " in flight", all.size(), seconds, all);
    asio::co_spawn(pool, client.disconnect(), asio::use_future).get();
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves the zeroed last byte alone, so the path stays terminated; a longer one would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Connects to `path`, then writes a ping line and reads the answer `count` times, one at a time.
void blockingPings(const std::string& name, const std::string& path, int count) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressOf(path);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The newline ends the request, as the server reads line by line. The array's own terminating
    // zero is left out of the write by the - 1.
    const char request[] = "{\"id\":1,\"method\":\"ping\"}\n";
    char buffer[4096];
    std::vector<double> latencies;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        // A failed exchange ends the run early; the report then counts only the completed ones.
        if (::write(fd, request, sizeof request - 1) < 0 || ::read(fd, buffer, sizeof buffer) <= 0) break;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    report(name, latencies.size(), std::chrono::duration<double>(Clock::now() - start).count(), latencies);
    ::close(fd);
}

// The floor: the same exchange with a thread that answers each line with a fixed line.
void bareRoundTrip(const std::string& directory, int count) {
    const std::string path = directory + "/echo.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressOf(path);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    // Started once the socket listens, and serves a single connection. It ends when read returns
    // 0, that is, when blockingPings closes its side.
    std::thread echo([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        const char answer[] = "{\"id\":1,\"result\":{\"ok\":true}}\n";
        // One read is taken as one request, which holds because the client sends the next line
        // only after it has an answer.
        while (::read(fd, buffer, sizeof buffer) > 0) {
            if (::write(fd, answer, sizeof answer - 1) < 0) break;
        }
        ::close(fd);
    });
    blockingPings("bare Unix-socket round trip, 1", path, count);
    echo.join();
    ::close(listener);
}

void memoryAfterUpserts(const std::string& home, int count) {
    Daemon daemon(home);
    asio::thread_pool pool(2);
    SocketClient client(pool.get_executor(), daemon.socketPath);
    asio::co_spawn(pool, client.connect(), asio::use_future).get();
    // Read after connecting, so the baseline includes start-up and one open connection.
    const long before = daemon.statusKb("VmRSS");
    const auto start = Clock::now();
    constexpr int kInFlight = 64;
    std::vector<std::future<void>> writers;
    for (int w = 0; w < kInFlight; ++w) {
        writers.push_back(asio::co_spawn(
            pool,
            [&client, w, count]() -> asio::awaitable<void> {
                // Each writer strides over the numbers: writer 3 sends 3, 67, 131 and so on.
                // Together they cover 0 to count - 1 once each, without a shared counter, and at
                // most 64 upserts are in flight.
                for (int n = w; n < count; n += kInFlight) {
                    Request::Params params{.transaction = realisticTransaction(n)};
                    Response answer = co_await client.send("upsert", params);
                    if (!answer.result) throw std::runtime_error("upsert failed: " + answer.error.value_or(""));
                }
            },
            asio::use_future));
    }
    for (auto& writer : writers) writer.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d upserts over the socket: %.1f s (%.0f/s); daemon RSS %ld kB before, %ld kB after (peak %ld kB)\n",
                count, seconds, count / seconds, before, daemon.statusKb("VmRSS"), daemon.statusKb("VmHWM"));
}

void memoryDuringStats(const std::string& directory, int count) {
    // The count in the name gives each size its own home, and with it its own store.
    const std::string home = directory + "/stats-" + std::to_string(count);
    std::filesystem::create_directories(home + "/.local/share/orbwell");
    // Filled before the daemon starts and by this process, so the memory used for filling does not
    // show in the daemon's figures.
    fillStore(home + "/.local/share/orbwell/orbwell.store", count);
    Daemon daemon(home);
    asio::thread_pool pool(1);
    SocketClient client(pool.get_executor(), daemon.socketPath);
    asio::co_spawn(pool, client.connect(), asio::use_future).get();
    // The kernel's peak value does not fall by itself, so this is the highest use up to now; any
    // rise in the second reading happened after this point.
    const long before = daemon.statusKb("VmHWM");
    const auto start = Clock::now();
    Response answer = asio::co_spawn(pool, client.send("stats"), asio::use_future).get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // An answer without a result is printed as 0 categories.
    std::printf("stats over %7d transactions: %.1f ms, %zu categories; daemon peak RSS %ld kB before, %ld kB after\n",
                count, ms, answer.result ? answer.result->stats->categories.size() : 0, before, daemon.statusKb("VmHWM"));
}

}  // namespace

int main() {
    // Declared first and so destroyed last, after every daemon working inside it has been stopped
    // and waited for.
    ScratchDirectory directory;
    {
        // The block stops this daemon before the memory runs begin, so it does not compete with
        // them.
        Daemon daemon(directory.path());
        bareRoundTrip(directory.path(), 20000);
        blockingPings("ping via a raw socket, 1 in flight", daemon.socketPath, 20000);
        pingThroughClient(daemon.socketPath, 1, 20000);
        // Makes 64,000 pings in all, since the last argument counts per coroutine.
        pingThroughClient(daemon.socketPath, 64, 1000);
    }
    memoryDuringStats(directory.path(), 100000);
    memoryDuringStats(directory.path(), 1000000);
    memoryAfterUpserts(directory.path() + "/upserts", 100000);
    return 0;
}
