#include "NorvSyncLib/protocol/AnswerSink.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "testutil/StoreFixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;

// A receiver that takes about as much of an answer as a connection holds unsent (1 MiB) and then
// has no room until the test opens it.
class HeldSink : public AnswerSink {
public:
    bool write(std::string_view piece) override {
        std::lock_guard lock(mutex_);
        text_ += piece;
        room_ = opened_ || text_.size() < kHeld;
        return true;
    }
    bool abandoned() override { return false; }
    bool hasRoom() override {
        std::lock_guard lock(mutex_);
        return room_;
    }
    void whenRoom(std::function<void()> resume) override {
        {
            std::lock_guard lock(mutex_);
            if (!room_) {
                waiting_ = std::move(resume);
                held_.notify_all();
                return;
            }
        }
        resume();
    }
    void finish() override {}
    void abort() override { ADD_FAILURE() << "the answer was aborted"; }

    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return held_.wait_for(lock, 10s, [this] { return waiting_ != nullptr; });
    }
    void open() {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            opened_ = room_ = true;
            resume = std::exchange(waiting_, nullptr);
        }
        if (resume) resume();
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    static constexpr size_t kHeld = 1 << 20;
    std::mutex mutex_;
    std::condition_variable held_;
    std::string text_;
    bool room_ = true, opened_ = false;
    std::function<void()> waiting_;
};

constexpr int kRows = 20000;
constexpr std::int64_t kDay = 86400000000;
constexpr std::int64_t kFirstDay = 1577836800000000;  // 2020-01-01 UTC, in microseconds

std::string dayMicros(int n) { return std::to_string(kFirstDay + n * kDay); }

// 20,000 rows written by another program, row n on day n, "Purchase n": the listing sends the
// newest first, so what the receiver holds is the latest few thousand, and the rows changed while
// it is held (among the oldest) lie past the parts read ahead of it.
class ListingStreamTest : public test::StoreFixture {
protected:
    void SetUp() override {
        test::runOnFile(path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                               "INSERT INTO transactions (date, raw, \"desc\", amount, account, accountKey, cat, catKey) "
                               "SELECT " + std::to_string(kFirstDay) + " + i * " + std::to_string(kDay) +
                                   ", 'RAW ' || i, 'Purchase ' || i, -1.5, 'Main', 'Main', 'Food', 'Food' FROM n");
    }

    // The listing for `params`, with the file changed by `change` while the receiver holds it
    // after its first piece: the descriptions of the rows, in the answer's order.
    std::vector<std::string> listedWhileChanged(Request::Params params, const std::string& change, std::int64_t& count) {
        auto sink = std::make_shared<HeldSink>();
        auto streaming = asio::co_spawn(pool_, store_->streamList(params, 7, sink), asio::use_future);
        EXPECT_TRUE(sink->waitUntilHeld());
        test::runOnFile(path_, change);
        std::this_thread::sleep_for(200ms);  // the parts read ahead meanwhile are all read
        sink->open();
        if (streaming.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the listing stopped after " << sink->text().size() << " bytes";
            std::abort();  // the stream still refers to this fixture's sink and store
        }
        streaming.get();
        auto answer = decodeResponse(sink->text());
        std::vector<std::string> listed;
        if (!answer || !answer->result || !answer->result->transactions) {
            ADD_FAILURE() << sink->text().substr(0, 200);
            return listed;
        }
        count = answer->result->count.value_or(-1);
        for (const auto& record : *answer->result->transactions) listed.push_back(record.desc + " " + record.date);
        return listed;
    }

    static std::string changesWhileHeld() {
        return "DELETE FROM transactions WHERE \"desc\" = 'Purchase 500';"
               "UPDATE transactions SET \"desc\" = 'Changed 450' WHERE \"desc\" = 'Purchase 450';"
               "UPDATE transactions SET date = " + dayMicros(100) + " WHERE \"desc\" = 'Purchase 400';"
               "UPDATE transactions SET date = " + dayMicros(50) + " WHERE \"desc\" = 'Purchase 19999';"
               "UPDATE transactions SET \"desc\" = 'Other 300' WHERE \"desc\" = 'Purchase 300';"
               "INSERT INTO transactions (date, \"desc\", account, accountKey, cat, catKey) VALUES (" + dayMicros(800) +
               ", 'Purchase added', 'Main', 'Main', 'Food', 'Food');";
    }

    // What the listing should hold: every row of when it began, in its place then, as it is now
    // (the row changed to day 50 was sent before the change), and only while it still matches.
    static std::vector<std::string> expected(bool searching, bool changed = true) {
        std::vector<std::string> rows;
        for (int n = kRows; n >= 1; --n) {
            if (changed && (n == 500 || (searching && (n == 300 || n == 450)))) continue;
            const std::string desc = !changed   ? "Purchase " + std::to_string(n)
                                     : n == 450 ? "Changed 450"
                                     : n == 300 ? "Other 300"
                                                : "Purchase " + std::to_string(n);
            const int day = changed && n == 400 ? 100 : n;
            rows.push_back(desc + " " + formatDayDate(TimePoint(std::chrono::microseconds(kFirstDay + day * kDay))));
        }
        return rows;
    }
};

// Rows of 4 KB: parts stop early at their size bound and what they did not reach is read as parts
// of its own, in any order; the answer still holds every row once, in order.
TEST_F(ListingStreamTest, ALongListingOfLargeRowsArrivesWholeAndInOrder) {
    test::runOnFile(path_, "UPDATE transactions SET raw = printf('%.4096c', 'r') || pk WHERE pk > 17000");
    std::int64_t count = 0;
    const auto listed = listedWhileChanged({}, "", count);
    EXPECT_EQ(listed, expected(false, false));
    EXPECT_EQ(count, kRows);
}

TEST_F(ListingStreamTest, AWholeListingShowsTheRowsOfWhenItBeganEachAsItIsWhenSent) {
    std::int64_t count = 0;
    const auto listed = listedWhileChanged({}, changesWhileHeld(), count);
    EXPECT_EQ(listed, expected(false));
    EXPECT_EQ(count, static_cast<std::int64_t>(listed.size()));
}

TEST_F(ListingStreamTest, ASearchLeavesOutARowThatMatchesNoMore) {
    std::int64_t count = 0;
    const auto listed = listedWhileChanged({.search = "purchase"}, changesWhileHeld(), count);
    EXPECT_EQ(listed, expected(true));
    EXPECT_EQ(count, static_cast<std::int64_t>(listed.size()));
}

// Two letters: the keys come from reading every row, in slices.
TEST_F(ListingStreamTest, ASearchThatReadsEveryRowLeavesOutARowThatMatchesNoMore) {
    std::int64_t count = 0;
    const auto listed = listedWhileChanged({.search = "pu"}, changesWhileHeld(), count);
    EXPECT_EQ(listed, expected(true));
    EXPECT_EQ(count, static_cast<std::int64_t>(listed.size()));
}

TEST_F(ListingStreamTest, ASearchWithNothingChangedListsEveryMatch) {
    std::int64_t count = 0;
    EXPECT_EQ(listedWhileChanged({.search = "purchase"}, "", count), expected(true, false));
}

}  // namespace
}  // namespace norv
