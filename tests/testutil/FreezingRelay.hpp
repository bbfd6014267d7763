#pragma once
// A relay between devices and the test's PostgreSQL server that can freeze the way a network
// does when a laptop lid closes: it stops passing anything, both ways, without closing. Armed
// with a text, it freezes right after passing on the first bytes from a device that hold it
// (say, the statement that takes the push lock), so that the freeze lands exactly there.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace norv::test {

class FreezingRelay {
public:
    // Listens on a socket of its own, forwarding to the server's socket in `serverSocketDirectory`.
    explicit FreezingRelay(const std::string& serverSocketDirectory);
    ~FreezingRelay();
    FreezingRelay(const FreezingRelay&) = delete;
    FreezingRelay& operator=(const FreezingRelay&) = delete;

    // Any thread.
    void freezeAfter(const std::string& text);
    bool frozen() const { return frozen_; }
    void thaw();
    std::string connectionString() const;

private:
    void run();

    std::string directory_, serverSocket_;
    int listener_ = -1, wake_ = -1;
    std::mutex mutex_;
    std::string trigger_;
    std::atomic<bool> frozen_{false}, stopping_{false};
    std::thread thread_;
};

}  // namespace norv::test
