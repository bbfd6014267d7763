#pragma once
// Whether and where the daemon mirrors: off unless configured. The environment variable
// NORV_MIRROR (a libpq connection string; NORV_MIRROR_SCHEMA names the schema) wins over the
// file "mirror.conf" in the data directory, which holds lines
//     connection = host=db.example.org dbname=norv user=ann sslmode=verify-full
//     schema = norvsync
// (blank lines and lines starting with # are skipped), and optionally
//     verify = 600
// (seconds between verifications while idle; NORV_MIRROR_VERIFY wins over it). The file must be the owner's alone, as it
// may hold a password; passwords belong in ~/.pgpass or a service file all the same.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace norv {

struct MirrorConfig {
    std::string connection;
    std::string schema = "norvsync";
    // How often a device that is idle verifies that it holds what the server holds.
    std::chrono::seconds verifyEvery{600};

    // "host H, database D": what log lines and status answers may show (never a password).
    std::string description() const;
};

// Where the mirror's log lines go.
using MirrorLog = std::function<void(const std::string&)>;

// How long the mirror waits before trying the server again: `first` after a failure, doubling
// up to `longest`; `longest` is also how often it looks for changes without being told.
struct MirrorPauses {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds longest{30000};
};

// What one side of the mirror (pushing or pulling) last knew of the server.
struct LinkState {
    bool connected = false;
    std::optional<std::chrono::system_clock::time_point> lastSuccess;
    std::string lastError;  // empty after a success; never holds a password
    // The first failure since the last success: how long this side has been cut off.
    std::optional<std::chrono::system_clock::time_point> failingSince;
    std::string waitingFor;  // e.g. "waiting for another device's push"; empty after a success
};

// From the environment (NORV_MIRROR...) or else the file at `path`; empty when neither configures
// a mirror. Throws std::runtime_error (naming the file, never
// quoting the connection string) when the configuration cannot be used.
std::optional<MirrorConfig> loadMirrorConfig(const std::string& path);

}  // namespace norv
