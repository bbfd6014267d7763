/*
 * Runs an import in two passes over one connection. The first asks the daemon for every record by
 * uuid and keeps the answers by record index; the second sends an upsert for each record that has
 * to change. Between them plan() works in memory only, turning the looked-up state and the file's
 * records into a list of writes. A record whose lookup fails is marked in `refused`, counted once
 * as failed and not written. Both passes share one summary and report through a ProgressLine.
 */
#include "Importer.hpp"

#include "DaemonLink.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>

namespace norv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// One instance covers one pass: the clock starts at construction and the destructor wipes the
// line. A null `out` turns every method into a no-op.
class ProgressLine {
public:
    ProgressLine(std::FILE* out, const char* label, size_t total) : out_(out), label_(label), total_(total) {}

    void update(size_t done) {
        if (!out_) return;
        const auto now = Clock::now();
        // Redraws within 100 ms are dropped, except once `done` reaches `total_`, so the final
        // state is drawn even after a burst of answers.
        if (done < total_ && now - shown_ < std::chrono::milliseconds(100)) return;
        shown_ = now;
        // With 50 of 200 done after 2 seconds, the rate is 25/s, 150 remaining records give 0:06
        // left, and 5 of the 20 bar cells are filled. The checks for zero avoid dividing by no
        // elapsed time, no rate or no records.
        const double seconds = std::chrono::duration<double>(now - began_).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        const auto left = rate > 0 ? static_cast<long>((total_ - done) / rate) : 0;
        const int filled = total_ ? static_cast<int>(20.0 * done / total_) : 20;
        // The two empty strings are padded to `filled` and `20 - filled` cells, which draws the
        // bar without building a string for it.
        fmt::print(out_, "\r{} [{:=<{}}{: <{}}] {}/{} records  {:.0f}/s  {}:{:02} left ", label_, "", filled, "",
                   20 - filled, done, total_, rate, left / 60, left % 60);
        std::fflush(out_);
    }

    // Returns to the first column and erases to the end of the line, so that later output does not
    // start behind leftovers of the bar.
    ~ProgressLine() {
        if (!out_) return;
        fmt::print(out_, "\r\033[K");
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    const char* label_;
    size_t total_;
    Clock::time_point began_ = Clock::now();
    Clock::time_point shown_{};
};

struct Planned {
    // An index into the imported records, needed because the list of writes is shorter when
    // records are refused or unchanged.
    size_t source;  // the imported record it comes from
    TransactionDTO record;
    bool adding;
};

// Looks every uuid up, with no write in flight on the connection, so that no read waits for a
// commit: the daemon parks a connection's reads behind its unanswered writes.
std::vector<std::optional<TransactionDTO>> lookUpAll(DaemonLink& link, const std::vector<ImportRecord>& records,
                                                     ImportSummary& summary, std::vector<bool>& refused,
                                                     std::FILE* progress) {
    std::vector<std::optional<TransactionDTO>> existing(records.size());
    ProgressLine line(progress, "Looking up", records.size());
    size_t done = 0;
    sendPipelined(link, "get", records.size(), [&](size_t i) { return Request::Params{.uuid = records[i].record.uuid}; },
                  [&](size_t i, const std::string& answerLine) {
                      line.update(++done);
                      auto answer = decodeResponse(answerLine);
                      // Three outcomes: a found record is kept, "Not found" leaves the entry empty
                      // so that plan() adds it, and anything else, including an answer without
                      // records or error, is a failure.
                      if (answer && answer->result && answer->result->transactions &&
                          !answer->result->transactions->empty()) {
                          existing[i] = std::move(answer->result->transactions->front());
                      } else if (!answer || answer->error != "Not found") {
                          fmt::print(stderr, "norv: line {}: {}\n", records[i].line,
                                     answer ? answer->error.value_or("unexpected answer") : "unreadable answer");
                          ++summary.failed;
                          refused[i] = true;
                      }
                  });
    return existing;
}

// What to write: each record merged into what the store holds (or into an earlier record of the
// file with the same uuid); records that would not change are left out.
std::vector<Planned> plan(const std::vector<ImportRecord>& records,
                          const std::vector<std::optional<TransactionDTO>>& existing, const std::vector<bool>& refused,
                          ImportSummary& summary) {
    std::vector<Planned> writes;
    // Maps a uuid to its latest entry in `writes`, so a third record with the same uuid builds on
    // the second, not on the first.
    std::unordered_map<std::string, size_t> plannedIndex;
    for (size_t i = 0; i < records.size(); ++i) {
        if (refused[i]) continue;
        const auto earlier = plannedIndex.find(records[i].record.uuid);
        // The earlier planned write wins over the stored record, as it will be the newer state by
        // then. The pointer may refer into `writes`, so it must not be used after a push_back,
        // which can move the elements.
        const TransactionDTO* base = earlier != plannedIndex.end() ? &writes[earlier->second].record
                                     : existing[i]                 ? &*existing[i]
                                                                   : nullptr;
        if (!base) {
            plannedIndex[records[i].record.uuid] = writes.size();
            writes.push_back({i, records[i].record, true});
            continue;
        }
        TransactionDTO merged = mergedInto(*base, records[i]);
        // Compared with the base, not with the stored record: a repeat of a row already planned
        // counts as unchanged and adds no second write.
        if (sameData(merged, *base)) {
            ++summary.unchanged;
            continue;
        }
        plannedIndex[records[i].record.uuid] = writes.size();
        writes.push_back({i, std::move(merged), false});
    }
    return writes;
}

}  // namespace

ImportSummary sendRecords(DaemonLink& link, const std::vector<ImportRecord>& records, std::FILE* progress) {
    ImportSummary summary;
    std::vector<bool> refused(records.size());
    const auto existing = lookUpAll(link, records, summary, refused, progress);
    const std::vector<Planned> writes = plan(records, existing, refused, summary);
    ProgressLine line(progress, "Writing", writes.size());
    size_t done = 0;
    sendPipelined(link, "upsert", writes.size(), [&](size_t i) { return Request::Params{.transaction = writes[i].record}; },
                  [&](size_t i, const std::string& answerLine) {
                      line.update(++done);
                      auto answer = decodeResponse(answerLine);
                      // From here on an answer without an error is a success, so the code below
                      // the return can read `error` whenever the answer was decoded.
                      if (answer && !answer->error) {
                          ++(writes[i].adding ? summary.added : summary.updated);
                          return;
                      }
                      fmt::print(stderr, "norv: line {}: {}\n", records[writes[i].source].line,
                                 answer ? *answer->error : "unreadable answer");
                      ++summary.failed;
                  });
    return summary;
}

}  // namespace norv::cli
