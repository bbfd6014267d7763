#include "Importer.hpp"

#include "DaemonLink.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace norv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Enough to keep the daemon's writer batching; below its per-connection bound on unanswered requests.
constexpr size_t kRecordsInFlight = 200;

class ProgressLine {
public:
    ProgressLine(std::FILE* out, size_t total) : out_(out), total_(total) {}

    void update(size_t done) {
        if (!out_) return;
        const auto now = Clock::now();
        if (done < total_ && now - shown_ < std::chrono::milliseconds(100)) return;
        shown_ = now;
        const double seconds = std::chrono::duration<double>(now - began_).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        const auto left = rate > 0 ? static_cast<long>((total_ - done) / rate) : 0;
        const int percent = total_ ? static_cast<int>(100.0 * done / total_) : 100;
        const int filled = percent / 5;
        fmt::print(out_, "\r[{:=<{}}{: <{}}] {}/{} records  {:.0f}/s  {}:{:02} left ", "", filled, "", 20 - filled,
                   done, total_, rate, left / 60, left % 60);
        std::fflush(out_);
    }

    void finish() {
        if (!out_) return;
        fmt::print(out_, "\r\033[K");
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    size_t total_;
    Clock::time_point began_ = Clock::now();
    Clock::time_point shown_{};
};

class Pipeline {
public:
    Pipeline(DaemonLink& link, const std::vector<ImportRecord>& records) : link_(link), records_(records) {}

    ImportSummary run(ProgressLine& progress) {
        while (done_ < records_.size()) {
            fill();
            answered(link_.nextLine(link_.timeout()));
            progress.update(done_);
        }
        return summary_;
    }

private:
    enum class Step { lookUp, write };
    struct Pending {
        size_t record;
        Step step;
        bool adding;
    };

    // A record whose uuid is already in flight waits for it, so that it sees that write.
    void fill() {
        while (next_ < records_.size() && pending_.size() < kRecordsInFlight) {
            if (busyUuids_.count(records_[next_].record.uuid)) break;
            lookUp(next_++);
        }
    }

    void lookUp(size_t record) {
        busyUuids_.insert(records_[record].record.uuid);
        const auto id = link_.queue("get", Request::Params{.uuid = records_[record].record.uuid});
        pending_.emplace(id, Pending{record, Step::lookUp, false});
    }

    void answered(const std::string& line) {
        auto response = decodeResponse(line);
        if (!response || !response->id) return;  // an event
        auto found = pending_.find(*response->id);
        if (found == pending_.end()) return;
        const Pending pending = found->second;
        pending_.erase(found);
        if (pending.step == Step::lookUp) return lookedUp(pending.record, *response);
        if (response->error) return failed(pending.record, *response->error);
        ++(pending.adding ? summary_.added : summary_.updated);
        finished(pending.record);
    }

    void lookedUp(size_t index, const Response& response) {
        const ImportRecord& imported = records_[index];
        const bool exists = response.result && response.result->transactions && !response.result->transactions->empty();
        if (!exists && response.error != "Not found") return failed(index, response.error.value_or("no answer"));
        if (!exists) return write(index, imported.record, true);
        const TransactionDTO merged = mergedInto(response.result->transactions->front(), imported);
        if (sameData(merged, response.result->transactions->front())) {
            ++summary_.unchanged;
            return finished(index);
        }
        write(index, merged, false);
    }

    void write(size_t index, TransactionDTO record, bool adding) {
        const auto id = link_.queue("upsert", Request::Params{.transaction = std::move(record)});
        pending_.emplace(id, Pending{index, Step::write, adding});
    }

    void failed(size_t index, const std::string& error) {
        fmt::print(stderr, "line {}: {}\n", records_[index].line, error);
        ++summary_.failed;
        finished(index);
    }

    void finished(size_t index) {
        busyUuids_.erase(records_[index].record.uuid);
        ++done_;
    }

    DaemonLink& link_;
    const std::vector<ImportRecord>& records_;
    std::unordered_map<std::int64_t, Pending> pending_;
    std::unordered_set<std::string> busyUuids_;
    size_t next_ = 0;
    size_t done_ = 0;
    ImportSummary summary_;
};

}  // namespace

ImportSummary sendRecords(DaemonLink& link, const std::vector<ImportRecord>& records, std::FILE* progress) {
    ProgressLine line(progress, records.size());
    Pipeline pipeline(link, records);
    ImportSummary summary = pipeline.run(line);
    line.finish();
    return summary;
}

}  // namespace norv::cli
