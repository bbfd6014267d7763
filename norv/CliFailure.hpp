#pragma once
// How `norv` ends: its exit statuses, and the failure that carries one up to main().

#include <stdexcept>
#include <string>

namespace norv::cli {

enum ExitStatus : int {
    kSuccess = 0,
    kDaemonError = 1,  // the daemon answered an error
    kUsageError = 2,   // bad arguments or input that cannot be used
    kNoDaemon = 3,     // nothing serves the socket
    kTimedOut = 4,     // connecting or an answer took longer than --timeout
};

// Thrown with the text for standard error; main() prints it and exits with `status`.
class CliFailure : public std::runtime_error {
public:
    CliFailure(ExitStatus status, const std::string& message) : std::runtime_error(message), status(status) {}
    ExitStatus status;
};

}  // namespace norv::cli
