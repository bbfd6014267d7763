/*
 * Runs the norv binary as a child process and collects its output and exit status. runNorv()
 * prepares the arguments and environment, forks with three pipes and passes its own ends to
 * exchange(), which feeds the input and gathers both outputs in one poll loop. That loop ends when
 * both outputs have closed or the minute is over, and only then is the child reaped.
 */
#include "testutil/NorvRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace norv::test {
namespace {

// Built from nothing, so no other variable of the test's environment reaches the child.
std::vector<std::string> environmentFor(const std::string& home) {
    std::vector<std::string> entries{"HOME=" + home};
    for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(inherited)) entries.push_back(std::string(inherited) + "=" + value);
    }
    return entries;
}

// The pointers lead into `words`, which must stay alive and unchanged until execve.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

void readInto(const pollfd& polled, int& fd, std::string& text) {
    // poll reports nothing for a descriptor of -1, so an output that has closed is skipped here.
    if (!polled.revents) return;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) return text.append(chunk, static_cast<size_t>(n)), void();
    ::close(fd);
    fd = -1;
}

// Writes `input` and reads both outputs until the child has closed them.
void exchange(int in, int out, int err, const std::string& input, NorvRun& run) {
    size_t written = 0;
    // With nothing to send, closing at once gives the child end of file instead of a wait.
    if (input.empty()) ::close(in), in = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (out >= 0 || err >= 0) {
        pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
        // Waking each second brings the deadline check round even when the child is silent.
        if (std::chrono::steady_clock::now() > deadline || ::poll(fds, 3, 1000) < 0) break;
        if (fds[2].revents) {
            const ssize_t n = ::write(in, input.data() + written, input.size() - written);
            written += n > 0 ? static_cast<size_t>(n) : 0;
            if (n <= 0 || written == input.size()) ::close(in), in = -1;
        }
        readInto(fds[0], out, run.out);
        readInto(fds[1], err, run.err);
    }
    for (int fd : {in, out, err}) if (fd >= 0) ::close(fd);
}

}  // namespace

NorvRun runNorv(const std::string& home, const std::vector<std::string>& arguments, const std::string& input) {
    std::vector<std::string> words{NORVSYNC_NORV_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = environmentFor(home);
    auto argv = pointersTo(words);
    auto envp = pointersTo(environment);
    int inPipe[2], outPipe[2], errPipe[2];
    // dup2 clears close-on-exec on its copies; the originals vanish at execve, so the child does
    // not hold its own input open.
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(inPipe[0], STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::signal(SIGPIPE, SIG_IGN);  // a norv that stops reading must not end the test
    NorvRun run;
    // The child's pipe ends must be closed in this process by now, or the outputs would never
    // reach end of file.
    exchange(inPipe[1], outPipe[0], errPipe[0], input, run);
    ::kill(pid, SIGKILL);  // no-op when it has ended; ends one that overran the minute
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace norv::test
