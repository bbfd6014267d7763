/*
 * Gathers the mirror's settings from the environment or the file and checks them before a
 * connection is tried; whatever cannot be used becomes a std::runtime_error. loadMirrorConfig
 * picks one source for the connection, then lets the environment's verify interval override
 * either. parsedConnection serves twice: at load, to reject a string libpq cannot read, and in
 * description(), to pick out the few parts that may be shown.
 */
#include "NorvSyncLib/mirror/MirrorConfig.hpp"

#include "NorvSyncLib/common/SettingsFile.hpp"
#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

namespace norv {
namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// The connection string read by libpq itself; its error text names the fault, not the string.
Options parsedConnection(const std::string& connection) {
    char* error = nullptr;
    Options options(PQconninfoParse(connection.c_str(), &error), &PQconninfoFree);
    if (!options) {
        // libpq leaves the error null when it ran out of memory. The text is libpq's allocation,
        // so it is copied before PQfreemem releases it.
        std::string reason = error ? error : "out of memory";
        PQfreemem(error);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        throw std::runtime_error("the mirror's connection string cannot be read: " + reason);
    }
    return options;
}

std::chrono::seconds verifyInterval(const std::string& text, const std::string& where) {
    char* end = nullptr;
    const long seconds = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "600" passes, while "600s" stops at the s and is refused. A
    // number too large for a long needs no check of its own, as strtol then returns the largest
    // long, which exceeds the limit of 604800.
    if (text.empty() || *end != '\0' || seconds < 1 || seconds > 7 * 24 * 3600) {
        throw std::runtime_error(where + ": verify must be a number of seconds from 1 to 604800");
    }
    return std::chrono::seconds(seconds);
}

MirrorConfig readConfigFile(const std::string& path) {
    struct stat info {};
    // The mask 077 covers the permissions of group and others: mode 0640 leaves 040 and is
    // refused, 0600 leaves 0 and passes.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        throw std::runtime_error(path + " may be read by other users; it may hold a password (chmod 600 " + path + ")");
    }
    MirrorConfig config;
    const std::string expected = "connection = ..., schema = ... or verify = SECONDS";
    readSettingLines(path, expected, [&](const std::string& key, const std::string& value, const std::string& where) {
        // Values are simply assigned, so a key given twice keeps the later one.
        if (key == "verify") {
            config.verifyEvery = verifyInterval(value, where);
        } else if (key == "connection" || key == "schema") {
            (key == "connection" ? config.connection : config.schema) = value;
        } else {
            throw std::runtime_error(where + ": expected " + expected);
        }
    });
    // The schema and the interval have defaults; the connection has none.
    if (config.connection.empty()) throw std::runtime_error(path + " has no connection line");
    return config;
}

}  // namespace

std::string MirrorConfig::description() const {
    std::map<std::string, std::string> values;
    Options options = parsedConnection(connection);
    // libpq ends the array with an entry whose keyword is null.
    for (auto* option = options.get(); option->keyword; ++option) {
        // PQconninfoParse sets values only for options named in the string, so defaults and the
        // contents of a service file do not appear here.
        if (option->val) values[option->keyword] = option->val;
    }
    // The map may hold a password too, so only named keys may go into the text. A string of just
    // "service=main" gives "host (default), database service main".
    const std::string host = values.count("host") ? values["host"] : values.count("hostaddr") ? values["hostaddr"] : "";
    const std::string database = values.count("dbname") ? values["dbname"] : values.count("service") ? "service " + values["service"] : "";
    return "host " + (host.empty() ? std::string("(default)") : host) + ", database " +
           (database.empty() ? std::string("(default)") : database);
}

std::optional<MirrorConfig> loadMirrorConfig(const std::string& path) {
    MirrorConfig config;
    // An empty variable counts as unset. Once this one is set, the file is not opened at all, so
    // its schema and verify lines have no effect either.
    if (const char* connection = std::getenv("NORV_MIRROR"); connection && *connection) {
        config.connection = connection;
        if (const char* schema = std::getenv("NORV_MIRROR_SCHEMA"); schema && *schema) config.schema = schema;
    } else {
        struct stat info {};
        // A path that stat cannot reach means that no mirror is configured, which is not an error.
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        config = readConfigFile(path);
    }
    // Comes after both branches so that it wins over the file, although a bad verify line in the
    // file has already thrown by then.
    if (const char* verify = std::getenv("NORV_MIRROR_VERIFY"); verify && *verify) {
        config.verifyEvery = verifyInterval(verify, "NORV_MIRROR_VERIFY");
    }
    parsedConnection(config.connection);  // a string libpq cannot read fails here, at start
    // An empty NORV_MIRROR_SCHEMA was skipped above, so the name can be empty only through the
    // file.
    if (config.schema.empty()) throw std::runtime_error("the mirror's schema name is empty");
    // The name is part of the notification channel, which PostgreSQL cuts at 63 bytes: every
    // push would fail.
    if (config.schema.size() > kLongestSchemaName) {
        throw std::runtime_error("the mirror's schema name is " + std::to_string(config.schema.size()) +
                                 " bytes long; at most " + std::to_string(kLongestSchemaName) + " fit");
    }
    return config;
}

}  // namespace norv
