/*
 * Drives one real daemon as a mirrored device and reads both ends of the mirror, so that tests can
 * compare what a device lists with what the PostgreSQL server holds. Starting a device launches
 * the process and then connects a client; every request goes through `call`, which hands back one
 * answer line for the wrappers to search or decode. The listing functions on both sides decode
 * each record and write it again with `appendRecord`, so equal records give equal text and whole
 * maps can be compared. Failures come back as marker texts in parentheses or as empty values, in
 * places with a test failure as well.
 */
#include "testutil/MirrorDevice.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace norv::test {

using namespace std::chrono_literals;

MirrorDevice::MirrorDevice(const PostgresCluster& cluster, std::map<std::string, std::string> environment,
                           const std::string& password) {
    // libpq ignores a password file that group or others can read, hence mode 0600. The temporary
    // stream closes at the end of its statement, so the file is complete before the daemon starts.
    const std::string passwordFile = home_.path() + "/.pgpass";
    std::ofstream(passwordFile) << "*:*:norv:norv:" << password << "\n";
    ::chmod(passwordFile.c_str(), 0600);
    environment_ = {{"NORV_MIRROR", cluster.connectionString()}, {"PGPASSFILE", passwordFile}};
    for (auto& [key, value] : environment) environment_[key] = value;
    start();
}

// Uses `environment_` as it stands now, so a change made through `environment()` takes effect at
// the next start. ASSERT_TRUE returns from this function when the daemon is not ready in time;
// `client_` then stays null, which `call` checks for.
void MirrorDevice::start() {
    daemon_ = std::make_unique<DaemonProcess>(home_.path(), environment_);
    ASSERT_TRUE(daemon_->waitUntilReady(20s));
    client_ = std::make_unique<RawClient>(home_.socketPath());
}

// Needs a running device. Waiting for the exit ensures that a later `start` on the same HOME does
// not meet the old process.
void MirrorDevice::kill() {
    client_.reset();
    daemon_->signal(SIGKILL);
    daemon_->waitForExit();
    daemon_.reset();
}

void MirrorDevice::stop() {
    client_.reset();
    daemon_->signal(SIGTERM);
    // Death by a signal gives -1 and so fails the test too. EXPECT rather than ASSERT lets the
    // reset below still happen.
    EXPECT_EQ(daemon_->waitForExit(20s), 0);
    daemon_.reset();
}

// The first line that is not a sync event is taken as the answer, without comparing ids, so
// requests must go one at a time. The 20 seconds apply to each line read, not to the whole call.
std::string MirrorDevice::call(const Request& request) {
    if (!client_) return "(the daemon did not start)";
    client_->send(*encodeLine(request));
    while (true) {
        auto line = client_->readLine(20s);
        if (!line) return "(no answer)";
        if (*line != "{\"event\":\"sync\"}") return *line;
    }
}

std::string MirrorDevice::call(const std::string& method, Request::Params params) {
    return call(Request{++lastId_, method, std::move(params)});
}

bool MirrorDevice::upsert(const TransactionDTO& record) {
    return call("upsert", {.transaction = record}).find("\"result\":{\"ok\":true}") != std::string::npos;
}

bool MirrorDevice::remove(const std::string& uuid) {
    return call("delete", {.uuid = uuid}).find("\"result\":{\"ok\":true}") != std::string::npos;
}

bool MirrorDevice::upsertSession(const SessionDTO& session) {
    return call("sessions.upsert", {.session = session}).find("\"result\":{\"ok\":true}") != std::string::npos;
}

RecordMap MirrorDevice::sessions() {
    RecordMap found;
    auto answer = decodeResponse(call("sessions.list"));
    // A marker entry keeps a failed listing from passing for an empty one.
    if (!answer || !answer->result || !answer->result->sessions) return {{"(no listing)", ""}};
    for (const auto& session : *answer->result->sessions) {
        std::string json;
        appendRecord(json, session);
        found[session.id] = json;
    }
    return found;
}

std::string MirrorDevice::get(const std::string& uuid) {
    const std::string line = call("get", {.uuid = uuid});
    // Dropping the id lets answers to differently numbered requests be compared. A line without a
    // comma, such as "(no answer)", comes back whole: `find` gives npos, and npos + 1 wraps to 0.
    return line.substr(line.find(',') + 1);
}

Response::MirrorPayload MirrorDevice::mirrorState() {
    auto answer = decodeResponse(call("mirror.status"));
    return answer && answer->result && answer->result->mirror ? *answer->result->mirror : Response::MirrorPayload{};
}

std::vector<ConflictDTO> MirrorDevice::conflicts() {
    auto answer = decodeResponse(call("mirror.conflicts"));
    EXPECT_TRUE(answer && answer->result && answer->result->conflicts);
    return answer && answer->result && answer->result->conflicts ? *answer->result->conflicts : std::vector<ConflictDTO>{};
}

RecordMap MirrorDevice::records() {
    RecordMap found;
    auto answer = decodeResponse(call("list"));
    if (!answer || !answer->result || !answer->result->transactions) return {{"(no listing)", ""}};
    for (const auto& record : *answer->result->transactions) {
        std::string json;
        appendRecord(json, record);
        found[record.uuid] = json;
    }
    return found;
}

// A statement that takes locks in another order than the devices' own (DROP SCHEMA ... CASCADE
// beside their pushes) may be chosen as a deadlock's victim: the server rolls it back, and, as a
// person would, it is run again.
void runOnServer(const PostgresCluster& cluster, const std::string& sql) {
    constexpr int kTries = 5;
    auto server = cluster.connect();
    for (int attempt = 1;; ++attempt) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(server.get(), sql.c_str()), &PQclear);
        const auto status = PQresultStatus(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        const bool deadlock = state && std::string_view(state) == "40P01";
        // Only a deadlock (SQLSTATE 40P01) is tried again; any other error is reported at once,
        // and so is a deadlock on the fifth attempt.
        if (!deadlock || attempt == kTries) {
            ADD_FAILURE() << sql << ": " << PQerrorMessage(server.get());
            return;
        }
    }
}

// Searches the answer's JSON text, so `desc` must be text that JSON writes without escapes.
bool holds(MirrorDevice& device, const std::string& uuid, const std::string& desc) {
    return device.get(uuid).find("\"desc\":\"" + desc + "\"") != std::string::npos;
}

std::optional<std::map<std::string, std::string>> clockMovedBy(const std::string& offset) {
#if defined(__SANITIZE_THREAD__)
    (void)offset;
    return std::nullopt;
#else
    const char* library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (::access(library, R_OK) != 0) return std::nullopt;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Preloading puts libfaketime ahead of the address sanitizer's runtime, which would refuse to
    // start unless its link order check is off. That option is appended so that the options
    // already set are kept.
    return std::map<std::string, std::string>{{"LD_PRELOAD", library},
                                              {"FAKETIME", offset},
                                              {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                              {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
#endif
}

bool isParked(MirrorDevice& device, const std::string& words) {
    // `value_or` returns a vector of its own, so the loop does not depend on the temporary
    // payload.
    for (const auto& note : device.mirrorState().parked.value_or(std::vector<std::string>{})) {
        if (note.find(words) != std::string::npos) return true;
    }
    return false;
}

std::string stampInStore(const std::string& path, const std::string& uuid) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    // The outer WHERE turns a NULL stamp into no row, so the text read below is not a null
    // pointer.
    sqlite3_prepare_v2(db, ("SELECT stamp FROM (" + transactionStampSql("?1") + ") WHERE stamp IS NOT NULL").c_str(), -1,
                       &query, nullptr);
    const Uuid parsed = *parseUuid(uuid);
    // Keys are kept as 16 bytes in a text value.
    sqlite3_bind_text(query, 1, reinterpret_cast<const char*>(parsed.data()), static_cast<int>(parsed.size()), SQLITE_TRANSIENT);
    // The text belongs to the statement, so it is copied into a string before `sqlite3_finalize`
    // frees it.
    std::string stamp = sqlite3_step(query) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(query, 0)) : "";
    sqlite3_finalize(query);
    sqlite3_close(db);
    return stamp;
}

std::string serverValue(const PostgresCluster& cluster, const std::string& sql) {
    auto server = cluster.connect();
    std::unique_ptr<PGresult, decltype(&PQclear)> rows(PQexec(server.get(), sql.c_str()), &PQclear);
    EXPECT_EQ(PQresultStatus(rows.get()), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(server.get());
    // An SQL NULL reads as "", which keeps it apart from "(none)" for no row.
    return PQntuples(rows.get()) >= 1 ? PQgetvalue(rows.get(), 0, 0) : "(none)";
}

RecordMap serverRecords(const PostgresCluster& cluster, const std::string& schema) {
    auto server = cluster.connect();
    const std::string sql = "SELECT key, body FROM \"" + schema + "\".changes WHERE kind = 'transaction' AND NOT deleted";
    std::unique_ptr<PGresult, decltype(&PQclear)> rows(PQexec(server.get(), sql.c_str()), &PQclear);
    RecordMap found;
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        auto record = decodeTransaction(PQgetvalue(rows.get(), row, 1));
        std::string json;
        if (record) appendRecord(json, *record);
        // An undecodable body keeps its key with a marker, so a comparison shows it instead of
        // missing the record.
        found[PQgetvalue(rows.get(), row, 0)] = record ? json : "(unreadable)";
    }
    return found;
}

RecordMap serverSessions(const PostgresCluster& cluster) {
    auto server = cluster.connect();
    std::unique_ptr<PGresult, decltype(&PQclear)> rows(
        PQexec(server.get(), "SELECT kind, key, body FROM norvsync.changes WHERE kind IN ('session', 'step') AND NOT deleted"),
        &PQclear);
    std::map<std::string, SessionDTO> sessions;
    // The query sets no order, so a step may arrive before its session; steps are held back until
    // all sessions are known.
    std::vector<SessionStepDTO> steps;
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const std::string kind = PQgetvalue(rows.get(), row, 0), body = PQgetvalue(rows.get(), row, 2);
        if (kind == "session") {
            auto session = decodeSession(body);
            sessions[PQgetvalue(rows.get(), row, 1)] = session ? *session : SessionDTO{.name = "(unreadable)"};
        } else if (auto step = decodeStep(body)) {
            steps.push_back(*step);
        }
    }
    std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.orderIndex < b.orderIndex; });
    for (const auto& step : steps) {
        // Without the check, `operator[]` would create an empty session for a step whose session
        // is deleted or absent.
        if (sessions.count(step.sessionId)) sessions[step.sessionId].steps.push_back(step);
    }
    RecordMap found;
    for (const auto& [key, session] : sessions) appendRecord(found[key], session);
    return found;
}

std::string serverBody(const PostgresCluster& cluster, const std::string& kind, const std::string& key) {
    auto server = cluster.connect();
    const char* values[] = {kind.c_str(), key.c_str()};
    std::unique_ptr<PGresult, decltype(&PQclear)> rows(
        PQexecParams(server.get(), "SELECT body FROM norvsync.changes WHERE kind = $1 AND key = $2", 2, nullptr, values,
                     nullptr, nullptr, 0),
        &PQclear);
    return PQntuples(rows.get()) == 1 ? PQgetvalue(rows.get(), 0, 0) : "";
}

TransactionDTO mirrorRecord(const std::string& uuid, const std::string& desc) {
    TransactionDTO t = transaction(uuid, "2024-05-01", -12.5);
    t.desc = desc;
    return t;
}

}  // namespace norv::test
