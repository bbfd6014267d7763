#pragma once
// The real NorvSync binary started as a child process with a chosen HOME, its standard output and
// standard error read line by line.

#include "testutil/RawClient.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norv::test {

struct ProcessOptions {
    std::map<std::string, std::string> environment;  // beside HOME, e.g. TZ
    std::optional<int> openFileLimit;                // both limits on open files
    // Passed as descriptor 3 with LISTEN_FDS=1 and LISTEN_PID naming the child, as systemd's
    // socket activation does.
    std::optional<int> handedSocket;
    std::string program = NORVSYNC_DAEMON_PATH;
    std::vector<std::string> arguments;
};

class DaemonProcess {
public:
    // Starts the daemon with HOME=home (plus `environment`, e.g. TZ) and nothing else inherited
    // but PATH and the sanitizers' settings; with `openFileLimit`, both limits on open files are
    // set to it.
    explicit DaemonProcess(const std::string& home, std::map<std::string, std::string> environment = {},
                           std::optional<int> openFileLimit = std::nullopt);
    // Any program (the daemon by default) started the same way.
    DaemonProcess(const std::string& home, ProcessOptions options);
    ~DaemonProcess();  // kills the process if it still runs
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits for a standard-output line starting with `prefix`; returns the whole line.
    std::optional<std::string> waitForOutput(const std::string& prefix, std::chrono::milliseconds timeout = 10s);
    // Waits for the ready line.
    bool waitUntilReady(std::chrono::milliseconds timeout = 10s);
    void signal(int number);
    // Stops reading the daemon's standard output, as a log reader that exits would.
    void closeOutput();
    // The exit status once the process has ended, or -1 when it was killed by a signal, or empty
    // when it does not end in time.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);
    // Every line read so far from standard output / standard error (after waitForExit: all of it).
    const std::vector<std::string>& outputLines() const { return out_.lines; }
    const std::vector<std::string>& errorLines() const { return err_.lines; }
    int pid() const { return pid_; }

private:
    struct Stream {
        int fd = -1;
        std::string partial;
        std::vector<std::string> lines;
        bool ended = false;
    };
    // Reads whatever both streams have until `done` holds or the deadline passes.
    template <class Done>
    bool pumpUntil(Done done, std::chrono::steady_clock::time_point deadline);
    void readSome(Stream& stream);

    int pid_ = -1;
    std::optional<int> exitStatus_;
    Stream out_, err_;
    size_t scanned_ = 0;  // output lines already looked at by waitForOutput
};

}  // namespace norv::test
