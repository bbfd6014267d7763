// Load on the real daemon over its socket: pipelined clients, durable writes, reads beside writes.
// Every figure is printed beside a floor measured in the same run:
//  - ping at 1 connection x 1 in flight, 1 x 64 and 16 x 1, beside a bare single-threaded epoll
//    server that answers every line with the same fixed line (the socket's floor);
//  - get at 1 x 1 on 100,000 transactions, beside that floor's ping;
//  - durable upserts at 1 x 1 beside a bare SQLite insert-or-update loop (WAL, synchronous FULL),
//    and at 16 x 16 beside the daemon's own 1 x 1;
//  - get at 1 x 1 while 16 x 16 upserts run, beside get alone;
//  - a mixed load (get 60%, a page of 50 20%, upsert 15%, stats 5%);
//  - a whole listing of 100,000 transactions, and the daemon's peak memory while answering it.
// Usage: bench_load [SECONDS per shape, default 3]

#include "BenchUtil.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>

namespace {

using namespace norv;
using namespace norv::bench;
using Clock = std::chrono::steady_clock;

// Rows in the daemon's store at the start and in the bare SQLite file. The request makers draw
// numbers from 0 to twice this less one, 0 to 199,999, so about half of the first draws fall
// outside the filled rows.
constexpr std::int64_t kStoreSize = 100000;

// Returns a connected blocking socket that the caller must close. The address starts zeroed and at
// most one byte less than its size is copied, so the path stays terminated; it has to fit in that
// space.
int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to " + path);
    }
    return fd;
}

// What one runLoad measured: answers per second, one latency in microseconds per answer, and the
// error answers counted.
struct LoadResult {
    double rate = 0;
    std::vector<double> latenciesUs;
    size_t errors = 0;

    // Takes p as a fraction from 0 to 1. Sorts the latencies in place, so they lose their order of
    // arrival after the first call.
    double percentile(double p) {
        if (latenciesUs.empty()) return 0;
        std::sort(latenciesUs.begin(), latenciesUs.end());
        // The product is cut to a whole index: p 0.5 of 5 samples gives 2, the third smallest. The
        // min keeps p = 1 on the last sample instead of one past it.
        return latenciesUs[std::min(latenciesUs.size() - 1, static_cast<size_t>(p * latenciesUs.size()))];
    }
};

// Makes the request line (ending in a line feed) with this id.
using RequestMaker = std::function<std::string(std::int64_t id, std::mt19937& random)>;

// `connections` connections, each keeping `inFlight` requests outstanding, for `seconds`; one
// thread, one epoll loop. Answers are matched to requests by id; an error answer other than
// "Not found" counts as an error.
LoadResult runLoad(const std::string& path, int connections, int inFlight, double seconds, const RequestMaker& make) {
    struct Client {
        int fd;
        std::int64_t nextId = 1;
        // Bytes read but not yet ended by a line feed; they wait here for the next read.
        std::string pending;
        // A ring of send times, indexed by id modulo its size. An answer has to arrive before the
        // id one full ring later is sent, or its start time is overwritten.
        std::vector<Clock::time_point> sentAt;
        int outstanding = 0;
    };
    // The fixed seed makes each run draw the same sequence. bareSqliteUpsertRate uses the same
    // seed and range, so it writes its records in the same order as the 1 x 1 upsert run.
    std::mt19937 random(7);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(connections);
    LoadResult result;
    // The time is taken before the line is built and written, so a latency covers making the
    // request, both socket crossings and any wait in the queue.
    auto sendOne = [&](Client& client) {
        const std::int64_t id = client.nextId++;
        client.sentAt[id % client.sentAt.size()] = Clock::now();
        const std::string line = make(id, random);
        // A partial write would leave half a line on the stream and spoil the requests after it,
        // so the run stops instead of carrying on.
        if (::write(client.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("short write");
        }
        ++client.outstanding;
    };
    for (int c = 0; c < connections; ++c) {
        clients[c].fd = connectTo(path);
        // Must come before the first sendOne, which takes the id modulo this size. With 64 in
        // flight the ring has 64 * 4 + 16 = 272 slots.
        clients[c].sentAt.resize(static_cast<size_t>(inFlight) * 4 + 16);
        // The event carries the client's index, which the read loop uses to find its state again.
        epoll_event event{EPOLLIN, {.u32 = static_cast<std::uint32_t>(c)}};
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients[c].fd, &event);
        // Fills the pipeline; from here on each answer triggers at most one new request, so the
        // number outstanding never exceeds inFlight.
        for (int k = 0; k < inFlight; ++k) sendOne(clients[c]);
    }
    // Taken after connecting and sending the first requests, so that setup is not part of the
    // rate.
    const auto start = Clock::now();
    // With zero seconds stop equals start: the first answer already ends the sending. The whole
    // listing in main uses this to send exactly one request.
    const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<char> buffer(1 << 20);
    bool sending = true;
    size_t answered = 0;
    auto lastAnswer = start;
    // Runs in two phases: while sending, answers are replaced by new requests; afterwards the loop
    // only drains, and ends when no client has a request outstanding. Only an answer can end the
    // sending, so the wait's timeout merely starts another round.
    while (true) {
        int outstanding = 0;
        for (auto& client : clients) outstanding += client.outstanding;
        if (!sending && outstanding == 0) break;
        epoll_event events[64];
        const int ready = ::epoll_wait(epoll, events, 64, 1000);
        for (int e = 0; e < ready; ++e) {
            Client& client = clients[events[e].data.u32];
            const ssize_t length = ::read(client.fd, buffer.data(), buffer.size());
            // Requests are still outstanding somewhere whenever this is reached, so an end of
            // stream is a failure and not a normal finish.
            if (length <= 0) throw std::runtime_error("the daemon closed a connection");
            client.pending.append(buffer.data(), static_cast<size_t>(length));
            size_t newline;
            // One read may hold many lines, or only a part of one; complete lines are taken off
            // the front and the rest stays in pending.
            while ((newline = client.pending.find('\n')) != std::string::npos) {
                const std::string line = client.pending.substr(0, newline);
                client.pending.erase(0, newline + 1);
                // Relies on answers having the id as their first member. The prefix is 6
                // characters long, hence the offset at which the number is parsed below.
                if (line.rfind("{\"id\":", 0) != 0) continue;  // an event
                const std::int64_t id = std::atoll(line.c_str() + 6);
                const auto now = Clock::now();
                result.latenciesUs.push_back(
                    std::chrono::duration<double, std::micro>(now - client.sentAt[id % client.sentAt.size()]).count());
                // "Not found" is an expected answer here, because getLine asks for absent keys on
                // purpose.
                if (line.find("\"error\"") != std::string::npos && line.find("Not found") == std::string::npos) {
                    ++result.errors;
                }
                --client.outstanding;
                ++answered;
                lastAnswer = now;
                // The answer that crosses the deadline is still counted, but no request follows
                // it.
                if (now >= stop) sending = false;
                if (sending) sendOne(client);
            }
        }
    }
    // Divides by the time to the last answer, not by the seconds asked for, since answers from the
    // drain are counted too: 310 answers with the last at 3.1 s give 100 per second.
    result.rate = answered / std::chrono::duration<double>(lastAnswer - start).count();
    for (auto& client : clients) ::close(client.fd);
    ::close(epoll);
    return result;
}

// The socket's floor: one thread answering every line at once with the same fixed line.
class FloorServer {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the kernel queues it until serve accepts.
    explicit FloorServer(const std::string& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        // Started last, because serve uses the listener at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag is set first so that the woken loop sees it, and the listener is
    // closed only after the join, when serve no longer uses it.
    ~FloorServer() {
        stopping_ = true;
        ::close(connectTo(path_));  // wakes the loop
        thread_.join();
        ::close(listener_);
    }
    const std::string& path() const { return path_; }

private:
    // Accepts, reads and writes on one thread; the listener's descriptor in an event tells a new
    // connection from a request.
    void serve() {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{EPOLLIN, {.fd = listener_}};
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener_, &event);
        std::vector<char> buffer(1 << 16);
        std::string out;
        while (!stopping_) {
            epoll_event events[64];
            const int ready = ::epoll_wait(epoll, events, 64, 200);
            for (int e = 0; e < ready; ++e) {
                const int fd = events[e].data.fd;
                if (fd == listener_) {
                    epoll_event client{EPOLLIN, {.fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)}};
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client.data.fd, &client);
                    continue;
                }
                const ssize_t length = ::read(fd, buffer.data(), buffer.size());
                if (length <= 0) {
                    ::close(fd);
                    continue;
                }
                // Answers to all lines of one read are gathered and sent with a single write, so
                // pipelined requests share the cost of the system calls.
                out.clear();
                for (ssize_t i = 0, start = 0; i < length; ++i) {
                    if (buffer[i] != '\n') continue;
                    // The answer reuses the request's own start: from {"id":7,"method":"ping"} it
                    // copies {"id": and then 7, up to the first comma, and adds the fixed result.
                    // Requests must therefore put the id first and a comma right after it, as
                    // pingLine does.
                    out.append(buffer.data() + start, 6);  // {"id":
                    const char* id = buffer.data() + start + 6;
                    out.append(id, std::strchr(id, ',') - id);
                    out += ",\"result\":{\"ok\":true}}\n";
                    start = i + 1;
                }
                if (::write(fd, out.data(), out.size()) < 0) ::close(fd);
            }
        }
        ::close(epoll);
    }

    std::string path_;
    int listener_;
    // Atomic because the destroying thread sets it while serve's thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string pingLine(std::int64_t id, std::mt19937&) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}\n"; }

// Makes one draw per call. The even split below holds for a store without upserts, which is why
// main measures get alone before any upsert run.
std::string getLine(std::int64_t id, std::mt19937& random) {
    // Half of them ask for a stored key, half for one never written.
    const std::int64_t n = std::uniform_int_distribution<std::int64_t>(0, 2 * kStoreSize - 1)(random);
    return "{\"id\":" + std::to_string(id) + ",\"method\":\"get\",\"params\":{\"uuid\":\"" + keyFor(n) + "\"}}\n";
}

// Draws below kStoreSize update filled rows; the others insert on their first appearance and
// update after that.
std::string upsertLine(std::int64_t id, std::mt19937& random) {
    const std::int64_t n = std::uniform_int_distribution<std::int64_t>(0, 2 * kStoreSize - 1)(random);
    Request request{id, "upsert", Request::Params{.transaction = realisticTransaction(n)}};
    return *encodeLine(request);
}

// The pick, 0 to 99, is a percentage: 0-59 get, 60-79 list, 80-94 upsert, 95-99 stats.
std::string mixedLine(std::int64_t id, std::mt19937& random) {
    const int pick = std::uniform_int_distribution<int>(0, 99)(random);
    if (pick < 60) return getLine(id, random);
    if (pick < 80) {
        // The pick is 60 to 79 here, so the offsets run from 3,000 to 3,950 in steps of one page.
        return "{\"id\":" + std::to_string(id) + ",\"method\":\"list\",\"params\":{\"limit\":50,\"offset\":" +
               std::to_string(pick * 50) + "}}\n";
    }
    if (pick < 95) return upsertLine(id, random);
    return "{\"id\":" + std::to_string(id) + ",\"method\":\"stats\"}\n";
}

// Insert-or-update of the same records, one committed transaction each, as SQLite alone does it.
// The file holds as many rows as the daemon's store.
double bareSqliteUpsertRate(const std::string& directory, double seconds) {
    // Filling happens before the clock starts, so only the upserts are timed.
    fillStore(directory + "/bare.sqlite", kStoreSize);
    BareUpserter bare(directory + "/bare.sqlite");
    std::mt19937 random(7);
    size_t done = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        bare.upsert(realisticTransaction(std::uniform_int_distribution<std::int64_t>(0, 2 * kStoreSize - 1)(random)));
        ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints a figure, its reference and their ratio. The goal is only text beside the ratio; nothing
// here checks it. For rates a higher ratio is better, for latencies a lower one.
void line(const char* what, double value, const char* unit, const char* against, double floor, const char* goal) {
    std::printf("%-44s %12.1f %-6s  %-34s %12.1f  ratio %6.2f   goal %s\n", what, value, unit, against, floor,
                value / floor, goal);
}

}  // namespace

// The steps depend on their order: the store is filled before the daemon starts on it, and reads
// are measured before upserts enlarge it. The exit status is 1 if the summed runs had error
// answers.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    ScratchDirectory directory;
    const std::string home = directory.path() + "/home";
    std::filesystem::create_directories(home + "/.local/share/orbwell");
    fillStore(home + "/.local/share/orbwell/orbwell.store", kStoreSize);
    FloorServer floor(directory.path() + "/floor.sock");
    Daemon daemon(home);

    // Naming std::tuple in the first element fixes the type of the bare braces after it. Each
    // shape runs on the floor and then directly on the daemon.
    for (auto [connections, inFlight, goal] : {std::tuple{1, 1, ">= 0.8"}, {1, 64, ">= 0.66"}, {16, 1, ">= 0.8"}}) {
        auto atFloor = runLoad(floor.path(), connections, inFlight, seconds, pingLine);
        auto atDaemon = runLoad(daemon.socketPath, connections, inFlight, seconds, pingLine);
        const std::string name = "ping " + std::to_string(connections) + " x " + std::to_string(inFlight) + " req/s";
        line(name.c_str(), atDaemon.rate, "req/s", "floor", atFloor.rate, goal);
    }

    auto floorPing = runLoad(floor.path(), 1, 1, seconds, pingLine);
    auto getAlone = runLoad(daemon.socketPath, 1, 1, seconds, getLine);
    line("get 1 x 1 p50 (100,000 rows)", getAlone.percentile(0.5), "us", "floor ping p50", floorPing.percentile(0.5),
         "<= 1.5");

    const double bare = bareSqliteUpsertRate(directory.path(), seconds);
    auto upsertOne = runLoad(daemon.socketPath, 1, 1, seconds, upsertLine);
    line("durable upsert 1 x 1", upsertOne.rate, "req/s", "bare SQLite upsert loop", bare, ">= 0.9");
    auto upsertMany = runLoad(daemon.socketPath, 16, 16, seconds, upsertLine);
    line("durable upsert 16 x 16", upsertMany.rate, "req/s", "daemon upsert 1 x 1", upsertOne.rate,
         ">= 6, and >= 20,000/s");

    LoadResult getBesideWriters;
    // The writers start half a second before the reads and run one second longer: with 3 s they
    // send from 0 to 4 s while the reads take 0.5 to 3.5 s, so the reads have upserts beside them
    // throughout.
    std::thread writers([&] { runLoad(daemon.socketPath, 16, 16, seconds + 1, upsertLine); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    getBesideWriters = runLoad(daemon.socketPath, 1, 1, seconds, getLine);
    writers.join();
    line("get p99 beside 16 x 16 upserts", getBesideWriters.percentile(0.99), "us", "get p99 alone",
         getAlone.percentile(0.99), "<= 3");

    auto mixed = runLoad(daemon.socketPath, 4, 16, seconds, mixedLine);
    std::printf("%-44s %12.1f req/s   p50 %.1f us, p99 %.1f us, %zu errors\n", "mixed 4 x 16", mixed.rate,
                mixed.percentile(0.5), mixed.percentile(0.99), mixed.errors);

    // Read before the listing, as the base its memory use is compared with. The peak printed later
    // covers the daemon's whole life, earlier loads included.
    const long idleKb = daemon.statusKb("VmRSS");
    const auto listStart = Clock::now();
    // Zero seconds means one request, and runLoad returns once its complete answer line has
    // arrived. The time around it also includes connecting.
    auto listing = runLoad(daemon.socketPath, 1, 1, 0, [](std::int64_t id, std::mt19937&) {
        return "{\"id\":" + std::to_string(id) + ",\"method\":\"list\"}\n";
    });
    const double listMs = std::chrono::duration<double, std::milli>(Clock::now() - listStart).count();
    std::printf("%-44s %12.1f ms      daemon RSS %ld kB before, peak %ld kB (goal: peak <= before + 65536 kB)\n",
                "whole listing over the socket", listMs, idleKb, daemon.statusKb("VmHWM"));
    const size_t errors = getAlone.errors + upsertOne.errors + upsertMany.errors + getBesideWriters.errors + listing.errors;
    std::printf("error answers: %zu\n", errors);
    return errors == 0 ? 0 : 1;
}
