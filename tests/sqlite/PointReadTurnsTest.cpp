#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <thread>

namespace norv {
namespace {

using test::key;
using test::transaction;

// A record whose amount tells its key: -n for key(n).
TransactionDTO numbered(int n) { return transaction(key(n), "2024-03-07", -n); }

// What a get of key(n) answered: the record's number, 0 for none, -1 for a failure.
int numberIn(const std::optional<TransactionDTO>& record) { return record ? static_cast<int>(-record->amount) : 0; }

class PointReadTurnsTest : public test::StoreFixture {
protected:
    void SetUp() override {
        for (int n = 1; n <= kStored; ++n) run(store_->upsert(numbered(n)));
    }

    // Spawns a get of key(n) on `loop` that writes what it answered into `answer`; every other
    // one asks through the callback the daemon uses, so that a turn holds both kinds.
    void spawnGet(asio::io_context& loop, int n, int& answer) {
        auto keep = [&answer](std::exception_ptr failure, std::optional<TransactionDTO> record) {
            answer = failure ? -1 : numberIn(record);
        };
        if (n % 2) {
            store_->getThen(key(n), loop.get_executor(), keep);
        } else {
            asio::co_spawn(loop, store_->get(key(n)), keep);
        }
    }

    static constexpr int kStored = 40;
};

// Every get of a turn is read, by the loop or by the helper, and answered with its own record;
// keys that were never written (and one that is no key) answer nothing, and fail nothing else.
TEST_F(PointReadTurnsTest, EveryGetOfATurnIsAnsweredWithItsOwnRecord) {
    for (int turn : {1, 3, 4, 5, 64}) {
        asio::io_context loop;
        std::vector<int> answers(static_cast<size_t>(turn), -2);
        for (int i = 0; i < turn; ++i) spawnGet(loop, i * 7 % 60 + 1, answers[static_cast<size_t>(i)]);
        int badKey = -2;
        asio::co_spawn(loop, store_->get("not-a-key"), [&badKey](std::exception_ptr failure, std::optional<TransactionDTO> record) {
            badKey = failure ? -1 : numberIn(record);
        });
        loop.run();
        for (int i = 0; i < turn; ++i) {
            const int n = i * 7 % 60 + 1;
            EXPECT_EQ(answers[static_cast<size_t>(i)], n <= kStored ? n : 0) << "turn of " << turn << ", get " << i;
        }
        EXPECT_EQ(badKey, 0);
    }
}

// A get asked after a write was answered sees the write, though the loop never ends a turn
// without other gets waiting in it.
TEST_F(PointReadTurnsTest, AGetAfterAnAnsweredWriteSeesIt) {
    asio::io_context loop;
    bool writing = true;
    int stale = 0;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
        for (int round = 1; round <= 100; ++round) {
            auto record = numbered(1);
            record.amount = -1000 - round;
            co_await store_->upsert(record);
            auto read = co_await store_->get(key(1));
            if (!read || read->amount != record.amount) ++stale;
        }
        writing = false;
    }, asio::detached);
    // Readers that keep every turn busy.
    for (int reader = 0; reader < 8; ++reader) {
        asio::co_spawn(loop, [&, reader]() -> asio::awaitable<void> {
            while (writing) co_await store_->get(key(reader + 2));
        }, asio::detached);
    }
    loop.run();
    EXPECT_EQ(stale, 0);
}

// Loops on several threads read at once, while records are written: each get is answered on its
// own loop with a record as some write left it.
TEST_F(PointReadTurnsTest, LoopsOnSeveralThreadsReadAtOnce) {
    constexpr int kLoops = 3, kGets = 400;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kLoops, 0);
    for (int l = 0; l < kLoops; ++l) {
        threads.emplace_back([&, l] {
            asio::io_context loop;
            const auto thread = std::this_thread::get_id();
            for (int c = 0; c < 8; ++c) {
                asio::co_spawn(loop, [&, c]() -> asio::awaitable<void> {
                    for (int i = 0; i < kGets / 8; ++i) {
                        const int n = (i + c) % kStored + 1;
                        auto record = co_await store_->get(key(n));
                        if (std::this_thread::get_id() != thread || numberIn(record) % 1000 != n) ++wrong[static_cast<size_t>(l)];
                    }
                }, asio::detached);
            }
            loop.run();
        });
    }
    for (int round = 1; round <= 20; ++round) {
        auto record = numbered(round % kStored + 1);
        record.amount = -(round * 1000 + round % kStored + 1);
        run(store_->upsert(record));
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kLoops, 0));
}

// A store that closes while gets wait for their turn leaves them unanswered, and its loop runs on.
TEST_F(PointReadTurnsTest, AStoreClosedBeforeTheTurnEndsAnswersNothing) {
    asio::io_context loop;
    std::vector<int> answers(6, -2);
    // Spawned on the loop's own thread, the gets run up to their turn at once.
    asio::post(loop, [&] {
        for (int i = 0; i < 6; ++i) spawnGet(loop, i + 1, answers[static_cast<size_t>(i)]);
    });
    ASSERT_EQ(loop.run_one(), 1u);
    store_.reset();
    loop.run();
    EXPECT_EQ(answers, std::vector<int>(6, -2));
}

}  // namespace
}  // namespace norv
