/*
 * Reads a listing that arrives in pieces of any size and hands over each record as soon as its
 * last brace is in, so the whole list need not be held. The text around the records gathers in
 * kept_, which ends up as the same answer with an empty list; finish() decodes that and checks the
 * count. Any other answer is kept whole and decoded at the end.
 */
#include "NorvSyncLib/protocol/ListAnswerReader.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"

#include <stdexcept>

namespace norv {
namespace {

// How a listing begins, after its id: ListAnswerWriter writes it so.
constexpr std::string_view kRecordsBegin = ",\"result\":{\"transactions\":[";
// A head longer than this is no listing's.
constexpr size_t kLongestHead = 64;

}  // namespace

void ListAnswerReader::feed(std::string_view bytes) {
    switch (stage_) {
        case Stage::head: feedHead(bytes); break;
        case Stage::records: feedRecords(bytes); break;
        case Stage::tail:
        case Stage::whole: kept_.append(bytes); break;
    }
}

void ListAnswerReader::feedHead(std::string_view bytes) {
    kept_.append(bytes);
    // Searched in all that was kept so far, since the marker may be split between pieces.
    const size_t found = kept_.find(kRecordsBegin);
    if (found == std::string::npos) {
        // A shorter answer, such as a brief error, stays in the head stage until finish().
        if (kept_.size() > kLongestHead) stage_ = Stage::whole;
        return;
    }
    const size_t recordsAt = found + kRecordsBegin.size();
    stage_ = Stage::records;
    // Copied out before kept_ is cut back to end at the opening bracket.
    const std::string rest = kept_.substr(recordsAt);
    kept_.resize(recordsAt);
    feedRecords(rest);
}

// Between records only separators; inside one, its nesting is followed outside of texts.
void ListAnswerReader::feedRecords(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (depth_ == 0) {
            if (c == ']') {
                stage_ = Stage::tail;
                kept_ += ']';
                kept_.append(bytes.substr(i + 1));
                return;
            }
            if (c == ',' || c == ' ') continue;
            if (c != '{') throw std::runtime_error("the listing could not be read");
        }
        // Depth, text state and record_ are members, so a piece may end anywhere, even between a
        // backslash and the character it escapes. In {"a":"}"} the first closing brace is text and
        // does not count.
        record_ += c;
        if (inText_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inText_ = false;
            }
        } else if (c == '"') {
            inText_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
            recordEnded();
        }
    }
}

void ListAnswerReader::recordEnded() {
    auto record = decodeTransaction(record_);
    if (!record) throw std::runtime_error("a record of the listing could not be read: " + record_.substr(0, 200));
    record_.clear();
    ++handedOver_;
    each_(std::move(*record));
}

Response ListAnswerReader::finish() {
    // A listing cut off among its records also lands here; its kept_ ends at the open bracket, so
    // decoding fails and this throws, though earlier records were already handed over.
    if (stage_ == Stage::head || stage_ == Stage::records) stage_ = Stage::whole;
    auto response = decodeResponse(kept_);
    if (!response) throw std::runtime_error("the daemon's answer could not be read: " + kept_.substr(0, 200));
    if (stage_ == Stage::whole && response->result && response->result->transactions) {
        for (auto& record : *response->result->transactions) each_(std::move(record));
        handedOver_ += static_cast<std::int64_t>(response->result->transactions->size());
        // Leaves the list empty, as it is for a listing read piece by piece.
        response->result->transactions->clear();
    }
    // A count of 3 after 2 records handed over is an error; an answer without a count is not
    // checked.
    if (response->result && response->result->count && *response->result->count != handedOver_) {
        throw std::runtime_error("the listing ended early");
    }
    return *response;
}

}  // namespace norv
