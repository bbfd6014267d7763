/*
 * Passes bytes both ways between clients of a Unix socket in a temporary directory and a
 * PostgreSQL server's socket, and can stop passing them at a chosen moment while the connections
 * stay open. One background thread does all the forwarding in run. The other methods only change
 * the state it reads, and thaw and the destructor also write to an eventfd to wake it from poll. A
 * freeze starts once a client's bytes containing the text given to freezeAfter have been
 * forwarded, and lasts until thaw.
 */
#include "testutil/FreezingRelay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace norv::test {
namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of a signal that would end the test process.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

struct Pair {
    int device, server;
    bool ended = false;
};

}  // namespace

FreezingRelay::FreezingRelay(const std::string& serverSocketDirectory)
    : serverSocket_(serverSocketDirectory + "/.s.PGSQL.5432") {
    char pattern[] = "/tmp/norvrelay-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With a directory as host, libpq looks for a socket of this name for port 5432.
    const sockaddr_un address = addressOf(directory_ + "/.s.PGSQL.5432");
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        throw std::runtime_error("the relay cannot listen");
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because run uses both descriptors at once.
    thread_ = std::thread([this] { run(); });
}

FreezingRelay::~FreezingRelay() {
    // Set before the wake-up, so the woken loop sees it. The descriptors are closed only after the
    // join, as run polls them until then.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(wake_);
    std::filesystem::remove_all(directory_);
}

// Arms a single freeze: run clears the text when it fires.
void FreezingRelay::freezeAfter(const std::string& text) {
    std::lock_guard lock(mutex_);
    trigger_ = text;
}

void FreezingRelay::thaw() {
    frozen_ = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
}

std::string FreezingRelay::connectionString() const {
    return "host=" + directory_ + " port=5432 dbname=norv user=norv";
}

void FreezingRelay::run() {
    std::vector<Pair> pairs;
    while (!stopping_) {
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        // While frozen only wake_ is polled, so bytes and new connections wait in the kernel.
        if (!frozen_) {
            fds.push_back({listener_, POLLIN, 0});
            for (const auto& pair : pairs) {
                fds.push_back({pair.device, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t read = ::read(wake_, &count, sizeof count);
            // Starts over with a fresh list. While frozen this is also what keeps fds[1], which
            // does not exist then, from being read.
            continue;
        }
        if (fds[1].revents) {
            const int device = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = addressOf(serverSocket_);
            if (device >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                pairs.push_back({device, server});
            } else {
                ::close(device);
                ::close(server);
            }
            continue;
        }
        for (size_t i = 2; i < fds.size() && !frozen_; ++i) {
            // Descriptors follow the pairs two by two from index 2: index 5 gives pair 1, server
            // side.
            Pair& pair = pairs[(i - 2) / 2];
            if (!fds[i].revents || pair.ended) continue;
            const bool fromDevice = (i - 2) % 2 == 0;
            char buffer[65536];
            const ssize_t got = ::recv(fromDevice ? pair.device : pair.server, buffer, sizeof buffer, 0);
            if (got <= 0) {
                pair.ended = true;
                continue;
            }
            // Forwarded before the freeze, so the server receives the text but its answer is held
            // back.
            writeAll(fromDevice ? pair.server : pair.device, buffer, static_cast<size_t>(got));
            std::lock_guard lock(mutex_);
            if (fromDevice && !trigger_.empty() && std::string_view(buffer, static_cast<size_t>(got)).find(trigger_) != std::string_view::npos) {
                trigger_.clear();
                frozen_ = true;
            }
        }
        // Removed only after the loop, since its indexes rely on pairs staying in place.
        std::erase_if(pairs, [](const Pair& pair) {
            if (pair.ended) {
                ::close(pair.device);
                ::close(pair.server);
            }
            return pair.ended;
        });
    }
    for (const auto& pair : pairs) {
        ::close(pair.device);
        ::close(pair.server);
    }
}

}  // namespace norv::test
