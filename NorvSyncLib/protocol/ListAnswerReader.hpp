#pragma once
// Reads the answer line to a "list" request as its bytes arrive, handing over each record as soon
// as it is whole, so that a listing of any size is read in bounded memory: the reverse of
// ListAnswerWriter. A line that does not begin as a listing (an error, an event) is kept and read
// whole at its end.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace norv {

class ListAnswerReader {
public:
    explicit ListAnswerReader(std::function<void(TransactionDTO)> each) : each_(std::move(each)) {}

    // The next bytes of the line (without its line feed). Throws std::runtime_error when a record
    // in them does not read.
    void feed(std::string_view bytes);
    // At the end of the line: the message without its records (an error, an event, or a result
    // with its count). Throws std::runtime_error when the line is not a message, or when its
    // count differs from the records handed over.
    Response finish();

private:
    enum class Stage { head, records, tail, whole };

    void feedHead(std::string_view bytes);
    void feedRecords(std::string_view bytes);
    void recordEnded();

    std::function<void(TransactionDTO)> each_;
    Stage stage_ = Stage::head;
    std::string kept_;    // the head (or the whole line), then the tail after the records
    std::string record_;  // the record being read
    std::int64_t handedOver_ = 0;
    int depth_ = 0;
    bool inText_ = false;
    bool escaped_ = false;
};

}  // namespace norv
