/*
 * Builds a PostgreSQL server in a temporary directory from the installed programs, and removes it
 * again. The constructor has initdb fill the directory, then starts the server, then creates the
 * database, which needs the server running. Each of these programs goes through run(), which gives
 * up root in the child and throws unless the program exits with 0. running_ follows the last
 * start() or stop() that succeeded and tells the destructor whether a server needs stopping.
 */
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace norv::test {
namespace {

namespace fs = std::filesystem;

constexpr int kPort = 5432;  // a Unix socket only: the number only names the socket file

std::string serverBinDirectory() {
    std::string newest;
    std::error_code ignored;
    // With the error code, a missing directory gives an empty result instead of an exception, and
    // available() answers false.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        const auto bin = entry.path() / "bin";
        // The greatest path as text wins: with 15 and 16 installed, the one under 16.
        if (fs::exists(bin / "initdb") && bin.string() > newest) newest = bin.string();
    }
    return newest;
}

// The server's user: ourselves, or "postgres" when we are root.
const passwd* serverUser() { return ::geteuid() == 0 ? ::getpwnam("postgres") : ::getpwuid(::geteuid()); }

}  // namespace

bool PostgresCluster::available() { return !serverBinDirectory().empty() && serverUser(); }

void PostgresCluster::run(const std::string& program, const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{serverBinDirectory() + "/" + program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const passwd* user = serverUser();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        if (::geteuid() == 0 && (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) ::_exit(126);
        ::setenv("PGPASSWORD", "secret", 1);
        // Silences standard output only; a program's errors still reach the test's output.
        if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(program + " failed");
}

PostgresCluster::PostgresCluster() {
    char pattern[] = "/tmp/norvpg-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    directory_ = pattern;
    // mkdtemp opens the directory to its owner alone, so under root the server's user could not
    // enter it without this.
    if (::geteuid() == 0 && ::chown(directory_.c_str(), serverUser()->pw_uid, serverUser()->pw_gid) != 0) {
        throw std::runtime_error("chown " + directory_);
    }
    const std::string passwordFile = directory_ + "/password";
    std::ofstream(passwordFile) << "secret\n";
    if (::geteuid() == 0 && ::chown(passwordFile.c_str(), serverUser()->pw_uid, serverUser()->pw_gid) != 0) {
        throw std::runtime_error("chown " + passwordFile);
    }
    // The password rule covers socket connections too, so the client programs below need the
    // PGPASSWORD that run() sets.
    run("initdb", {"-D", directory_ + "/data", "-U", "norv", "--pwfile=" + passwordFile, "--auth=scram-sha-256",
                   "-E", "UTF8", "--no-sync"});
    start();
    run("createdb", {"-h", directory_, "-p", std::to_string(kPort), "-U", "norv", "norv"});
}

PostgresCluster::~PostgresCluster() {
    try {
        // Immediate mode skips the final checkpoint, which is no loss as the data is deleted next.
        // An exception must not leave a destructor.
        if (running_) run("pg_ctl", {"-D", directory_ + "/data", "stop", "-m", "immediate", "-w"});
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

void PostgresCluster::start() {
    const std::string options = "-c listen_addresses='' -c unix_socket_directories=" + directory_ +
                                " -c port=" + std::to_string(kPort) + " -c fsync=off";
    // -w returns once the server accepts connections, so createdb or connect() can follow
    // directly.
    run("pg_ctl", {"-D", directory_ + "/data", "-o", options, "-l", directory_ + "/server.log", "-w", "start"});
    running_ = true;
}

void PostgresCluster::stop() {
    run("pg_ctl", {"-D", directory_ + "/data", "stop", "-m", "fast", "-w"});
    running_ = false;
}

std::string PostgresCluster::dumpSchema(const std::string& schema, const std::string& name) const {
    const std::string file = directory_ + "/" + name;
    // -Fc writes the archive format; pg_restore does not read plain SQL dumps.
    run("pg_dump", {"-h", directory_, "-p", std::to_string(kPort), "-U", "norv", "-Fc", "-n", schema, "-f", file, "norv"});
    return file;
}

// Running devices' statements may deadlock with the restore's drops; the restore then rolls back
// whole (one transaction) and is tried again, as a person would.
void PostgresCluster::restoreDump(const std::string& dumpFile) const {
    for (int attempt = 1;; ++attempt) {
        try {
            run("pg_restore", {"-h", directory_, "-p", std::to_string(kPort), "-U", "norv", "-d", "norv", "--clean",
                               "--if-exists", "--single-transaction", dumpFile});
            return;
        } catch (const std::runtime_error&) {
            // Waits 200, 400, 600 and 800 ms between the five tries, then passes the last failure
            // on. Any failure is retried, as run() does not tell them apart.
            if (attempt == 5) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
        }
    }
}

std::string PostgresCluster::connectionString() const {
    return "host=" + directory_ + " port=" + std::to_string(kPort) + " dbname=norv user=norv";
}

PostgresCluster::Connection PostgresCluster::connect() const {
    // PQconnectdb normally returns an object even when connecting fails, and that too must be
    // freed by PQfinish.
    Connection server(PQconnectdb((connectionString() + " password=secret").c_str()), &PQfinish);
    EXPECT_EQ(PQstatus(server.get()), CONNECTION_OK) << PQerrorMessage(server.get());
    return server;
}

}  // namespace norv::test
