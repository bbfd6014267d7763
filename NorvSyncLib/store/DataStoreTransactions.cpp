// Transaction operations of the persistent store: point reads in the caller's turn, listings at
// once or on a reader thread (or streamed) by the query engine, reports from the kept sums, and
// writes in the writer's next batch, each stamped for the mirror.

#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/TransactionRows.hpp"

#include <asio/bind_executor.hpp>
#include <asio/prefer.hpp>

namespace norv {
namespace {

using sqlite::Database;

// The id is parsed once, when the reader is made, and the key is kept by value, so the lambda does
// not depend on `uuid` living on. An id that does not parse answers nothing without a query.
auto lookUpTransaction(const std::string& uuid) {
    return [key = parseUuid(uuid)](Database& db) -> std::optional<TransactionDTO> {
        if (!key) return std::nullopt;
        return findTransaction(db, *key);
    };
}

// An estimate for the write queue, not an exact size: a tag counts 16 bytes whatever its length. A
// record with a 10-byte desc, two tags and its other texts empty counts 128 + 10 + 32 = 170.
size_t bytesOf(const TransactionDTO& t) {
    return 128 + t.raw.size() + t.desc.size() + t.account.size() + t.cat.size() + t.sub.size() + t.type.size() +
           16 * t.tags.size();
}

}  // namespace

asio::awaitable<std::optional<TransactionDTO>> DataStore::get(std::string uuid) {
    auto reading = impl_->readInTurn(lookUpTransaction(uuid));
    co_return co_await std::move(reading);
}

void DataStore::getThen(std::string uuid, asio::any_io_executor executor, Done done) {
    // Tracked, so that the caller's loop keeps running until the answer came, as for a coroutine.
    auto waiting = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
    // Binding the tracked executor to `done` keeps the outstanding work counted for as long as the
    // handler itself is held.
    impl_->readInTurnThen(lookUpTransaction(uuid), asio::bind_executor(std::move(waiting), std::move(done)));
}

asio::awaitable<std::vector<TransactionDTO>> DataStore::getMany(std::vector<std::string> uuids) {
    auto reading = impl_->readLong([uuids = std::move(uuids)](Database& db) {
        // One read transaction spans the loop, so all the records come from one state of the store
        // even if a write commits between two lookups.
        sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);
        std::vector<TransactionDTO> found;
        for (const auto& uuid : uuids) {
            auto key = parseUuid(uuid);
            // Bad ids and ids without a row are skipped, so the answer can be shorter than `uuids`
            // and its places need not match; a repeated id gives its record again.
            if (!key) continue;
            if (auto record = findTransaction(db, *key)) found.push_back(std::move(*record));
        }
        return found;
    });
    co_return co_await std::move(reading);
}

asio::awaitable<std::vector<TransactionDTO>> DataStore::list(std::optional<Request::Params> params) {
    // Asked before the next line moves `params` away.
    const bool isLong = impl_->queries->isLong(params);
    auto body = [queries = impl_->queries.get(), params = std::move(params)](Database& db) { return queries->list(db, params); };
    if (!isLong) co_return impl_->readNow(std::move(body));
    auto reading = impl_->readLong(std::move(body));
    co_return co_await std::move(reading);
}

bool DataStore::isLongListing(const std::optional<Request::Params>& params) const { return impl_->queries->isLong(params); }

asio::awaitable<void> DataStore::streamList(std::optional<Request::Params> params, std::int64_t id,
                                            std::shared_ptr<AnswerSink> sink) {
    auto streaming = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [this, params = std::move(params), id, sink = std::move(sink)](auto handler) mutable {
            // Kept by pointer: the completion handler moves only, and Done is a std::function.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            auto done = [waiting](std::exception_ptr failure) {
                // The executor is taken from the handler before the handler is moved from. Posting
                // resumes the coroutine there, not inside the call to `done`, and the pointer
                // keeps the handler alive until then; it can be called once.
                auto executor = asio::get_associated_executor(*waiting);
                asio::post(executor, [waiting, failure] { std::move(*waiting)(failure); });
            };
            impl_->queries->stream(impl_->readers, std::move(params), id, std::move(sink), impl_->longReads,
                                   impl_->longestStreamPause, std::move(done));
        },
        asio::use_awaitable);
    // A failure passed to `done` is thrown here.
    co_await std::move(streaming);
}

asio::awaitable<std::vector<ReportRowDTO>> DataStore::report(std::optional<Request::Params> params) {
    // Capturing `params` by reference is sound because readNow returns the finished rows before
    // this coroutine ends.
    co_return impl_->readNow([this, &params](Database& db) { return impl_->queries->report(db, params); });
}

asio::awaitable<void> DataStore::upsert(TransactionDTO record) {
    auto key = parseUuid(record.uuid);
    auto day = parseDayDate(record.date);
    // Checked before anything is queued, so a bad record never reaches the writer.
    if (!key || !day) throw DataStoreError::invalidData("Bad UUID or date");
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto writing = impl_->write(bytesOf(record), [impl = impl_.get(), stored = makeTransaction(*key, *day, record)](Database& db) {
        // Read before the row is overwritten: noteChange compares this body with the new one to
        // stamp just the members that differ.
        const auto before = impl->bodyBeforeChange(db, kTransactionKind, stored.uuid);
        writeTransaction(db, stored);  // importedAt stays as stored
        impl->noteChange(db, kTransactionKind, stored.uuid, before);
    });
    co_await std::move(writing);
}

asio::awaitable<bool> DataStore::delete_(std::string uuid) {
    auto key = parseUuid(uuid);
    if (!key) co_return false;
    auto writing = impl_->write(64, [impl = impl_.get(), key = *key](Database& db) {
        // Looked up inside the write itself, so the row found is the row deleted.
        auto pk = rows::findRow(db, "transactions", key);
        // Leaving here keeps a record that does not exist from taking a stamp or a place in the
        // outbox.
        if (!pk) return false;
        db.prepared("DELETE FROM transactions WHERE pk = ?")->bind(1, *pk).run();
        // With no earlier body given, the change is noted for the record as a whole.
        impl->noteChange(db, kTransactionKind, key);
        return true;
    });
    co_return co_await std::move(writing);
}

}  // namespace norv
