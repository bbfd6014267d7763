#pragma once
// What a store may offer beside the contract: writing a long listing's answer straight into an
// AnswerSink as its rows are read, so that the answer is never held whole in memory. The daemon
// uses it for the listings that the store says are long; any thread may call.

#include "NorvSyncLib/protocol/AnswerSink.hpp"
#include "NorvSyncLib/protocol/Messages.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace norv {

class StreamedListing {
public:
    virtual ~StreamedListing() = default;

    // True when the listing these parameters select is better streamed than answered whole.
    virtual bool isLongListing(const std::optional<Request::Params>& params) const = 0;
    // Writes the whole answer line to the "list" request `id` into `sink` and finishes it, or
    // aborts it when the listing fails midway. Throws, with nothing written, when the listing
    // fails before its first piece.
    virtual asio::awaitable<void> streamList(std::optional<Request::Params> params, std::int64_t id,
                                             std::shared_ptr<AnswerSink> sink) = 0;
};

}  // namespace norv
