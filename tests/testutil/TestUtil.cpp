/*
 * Gives tests a throwaway home directory, a plain blocking client for a Unix socket and a child
 * process run as the daemon. The child is forked with an environment built from scratch and both
 * its output streams on pipes, which the waiting methods drain on the caller's thread, so lines
 * are collected only during such a wait. Waits made of several steps fix one steady-clock deadline
 * at the start and pass what is left of it to each poll.
 */
#include "testutil/DaemonProcess.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/TempHome.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace norv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait for ever". Fractions are cut off, so
// 0.9 ms left also gives 0 and the poll only looks once.
int millisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TempHome::TempHome() {
    // An array and not a pointer to the literal: mkdtemp writes the chosen name over the six X's.
    char pattern[] = "/tmp/norvhome-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempHome::~TempHome() {
    std::error_code ignored;
    // Entries can't be deleted from a directory its owner may not write to, so the rights come
    // back before the removal. The error code overloads keep this destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

RawClient::RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never copied to, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Kept before close, which may set errno itself. The descriptor is closed here since the
        // destructor does not run for a constructor that throws.
        int error = errno;
        ::close(fd_);
        throw std::runtime_error("connect to " + path + " failed: " + std::strerror(error));
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A stream socket may take only part of the bytes, hence the loop. With MSG_NOSIGNAL a
        // peer that has gone shows up as the exception below instead of a SIGPIPE that ends the
        // test program.
        ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// Buffered lines are served before the socket is touched, so several lines from one recv are
// returned by later calls even with a zero timeout. The deadline covers the whole line, however
// many chunks it takes. On a timeout or a closed connection an unfinished line stays in buffer_; a
// carriage return before the line feed is kept.
std::optional<std::string> RawClient::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, millisLeft(deadline)) <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t length = ::recv(fd_, chunk, sizeof chunk, 0);
        if (length <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(length));
    }
}

// What arrives before the close goes to buffer_, so readLine can still return those lines
// afterwards.
bool RawClient::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, millisLeft(deadline)) <= 0) return false;
        char chunk[4096];
        ssize_t length = ::recv(fd_, chunk, sizeof chunk, 0);
        if (length <= 0) return true;
        buffer_.append(chunk, static_cast<size_t>(length));
    }
}

// Reads nothing, so the answer is left for readLine. A peer that hung up also makes the socket
// readable and counts as true.
bool RawClient::waitForAnswer(std::chrono::milliseconds timeout) {
    if (!buffer_.empty()) return true;
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
}

// Closes only the sending half: the server reads an end of input while answers can still be
// received.
void RawClient::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

// Looks at the file's type only; it makes no connection.
bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    struct stat info {};
    while (Clock::now() < deadline) {
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

DaemonProcess::DaemonProcess(const std::string& home, std::map<std::string, std::string> environment,
                             std::optional<int> openFileLimit)
    : DaemonProcess(home, ProcessOptions{.environment = std::move(environment), .openFileLimit = openFileLimit}) {}

// HOME always comes from `home`, even over a value in the options. The listed variables are
// inherited only where the caller set none, and nothing else of the test's environment reaches the
// child.
DaemonProcess::DaemonProcess(const std::string& home, ProcessOptions options) {
    auto& environment = options.environment;
    environment["HOME"] = home;
    for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(inherited); value && !environment.count(inherited)) {
            environment[inherited] = value;
        }
    }
    // The child's pid is known only after fork: its digits are written into room kept here.
    if (options.handedSocket) {
        environment["LISTEN_FDS"] = "1";
        // Ten blanks hold the digits of any 32-bit pid; the string's own terminator gives room for
        // the final zero.
        environment["LISTEN_PID"] = std::string(10, ' ');
    }
    std::vector<std::string> entries;
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    // envp and argv point into the strings of `entries` and `words`, so neither vector may change
    // from here until execve.
    std::vector<char*> envp;
    char* listenPid = nullptr;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
        // 11 is the length of "LISTEN_PID=", so this points at the first blank.
        if (entry.starts_with("LISTEN_PID=")) listenPid = entry.data() + 11;
    }
    envp.push_back(nullptr);
    std::vector<std::string> words{options.program};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 1 and 2
    // lose the flag and stay open. The parent closes its write ends after the fork, otherwise the
    // streams would never read as ended.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        if (options.openFileLimit) {
            const rlimit limit{static_cast<rlim_t>(*options.openFileLimit), static_cast<rlim_t>(*options.openFileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Comes after the pipes are copied to 1 and 2, as a pipe end may itself have number 3 and
        // would be overwritten here.
        if (options.handedSocket) {
            // dup2 clears close-on-exec on the copy, but does nothing when the socket is 3 already.
            if (*options.handedSocket == 3) ::fcntl(3, F_SETFD, 0);
            else ::dup2(*options.handedSocket, 3);
            // Written by hand because a child forked from a threaded process should not allocate
            // before execve. Pid 4127 is collected as "7214", copied back as "4127", and the zero
            // after it cuts off the six blanks left.
            char reversed[10];
            int length = 0;
            for (unsigned pid = static_cast<unsigned>(::getpid()); pid; pid /= 10) reversed[length++] = char('0' + pid % 10);
            for (int i = 0; i < length; ++i) listenPid[i] = reversed[length - 1 - i];
            listenPid[length] = '\0';
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
}

DaemonProcess::~DaemonProcess() {
    // Once exitStatus_ is set the child has been reaped and its pid may belong to another process,
    // so it gets no signal.
    if (!exitStatus_ && pid_ > 0) {  // kill(-1) would reach every process
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    ::close(out_.fd);
    ::close(err_.fd);
}

void DaemonProcess::closeOutput() {
    ::close(out_.fd);
    out_.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // reads as ended from now on
}

// One read may hold several lines or part of one: "a\nb\nc" adds "a" and "b" to lines and keeps
// "c" in partial until its line feed comes.
void DaemonProcess::readSome(Stream& stream) {
    char chunk[4096];
    ssize_t length = ::read(stream.fd, chunk, sizeof chunk);
    if (length <= 0) {
        stream.ended = true;
        return;
    }
    stream.partial.append(chunk, static_cast<size_t>(length));
    size_t newline;
    while ((newline = stream.partial.find('\n')) != std::string::npos) {
        stream.lines.push_back(stream.partial.substr(0, newline));
        stream.partial.erase(0, newline + 1);
    }
}

template <class Done>
bool DaemonProcess::pumpUntil(Done done, Clock::time_point deadline) {
    // Both pipes are drained whatever is awaited, so the child can't block on a full one. An ended
    // stream is passed as -1, which poll ignores; otherwise its hang-up would wake every call at
    // once.
    while (!done()) {
        if (out_.ended && err_.ended) return done();
        pollfd fds[2] = {{out_.ended ? -1 : out_.fd, POLLIN, 0}, {err_.ended ? -1 : err_.fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, millisLeft(deadline));
        if (ready <= 0) return done();
        if (fds[0].revents) readSome(out_);
        if (fds[1].revents) readSome(err_);
    }
    return true;
}

std::optional<std::string> DaemonProcess::waitForOutput(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    // A reference to the member, so the search resumes where the last one stopped. Each line is
    // looked at once: lines passed over on the way to a match are not found by a later call.
    size_t& checked = scanned_;
    pumpUntil(
        [&] {
            for (; checked < out_.lines.size(); ++checked) {
                if (out_.lines[checked].rfind(prefix, 0) == 0) {
                    found = out_.lines[checked];
                    ++checked;
                    return true;
                }
            }
            return false;
        },
        Clock::now() + timeout);
    return found;
}

bool DaemonProcess::waitUntilReady(std::chrono::milliseconds timeout) {
    return waitForOutput("[NorvSync] Ready (pid: ", timeout).has_value();
}

void DaemonProcess::signal(int number) { ::kill(pid_, number); }

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Returns early once both streams end, which is normally when the child exits.
    pumpUntil([] { return false; }, deadline);  // read to the end of both streams
    while (!exitStatus_) {
        int status;
        // Tried at least once, even when the deadline has passed. A child ended by a signal is
        // stored as -1, one still running leaves the result empty.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pumpUntil([] { return false; }, Clock::now() + std::chrono::seconds(2));  // what it wrote last
            break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitStatus_;
}

}  // namespace norv::test
