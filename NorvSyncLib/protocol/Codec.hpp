#pragma once
// JSON lines of the socket protocol: strict reading of one line into a message, compact writing
// of one message into one line ending in a line feed. Pure functions, safe from any thread.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace norv {

// Reads one line (without its line feed) as a message. Empty when the line is not exactly one
// JSON object of that message's shape: a missing or null required field, a wrong JSON type, or one
// bad element anywhere makes the whole line unreadable. Unknown keys are ignored at every level.
std::optional<Request> decodeRequest(std::string_view line);
std::optional<Response> decodeResponse(std::string_view line);

// Appends the message as compact JSON plus one line feed. Returns false and leaves `out`
// unchanged when the message holds a double that is not finite.
bool appendLine(std::string& out, const Request& request);
bool appendLine(std::string& out, const Response& response);

// Appends an answer's line; one that cannot be encoded (a number that is not finite) is answered
// {"id":N,"error":"Response could not be encoded"} instead, so that no client waits forever.
void appendAnswerLine(std::string& out, const Response& response);

// The same as one new string; empty when the message cannot be encoded.
std::optional<std::string> encodeLine(const Request& request);
std::optional<std::string> encodeLine(const Response& response);

// Writes the answer to a "list" request piece by piece, exactly as encodeLine would write the
// whole Response: the opening, then each record as it is read, then the count and the line feed.
class ListAnswerWriter {
public:
    explicit ListAnswerWriter(std::int64_t id) : id_(id) {}
    void begin(std::string& out);
    // False, with `out` unchanged, when the record holds a double that is not finite.
    bool add(std::string& out, const TransactionDTO& record);
    // Records encoded apart (appendRecord, a comma between them), `count` of them, as if added.
    void join(std::string& out, std::string_view records, std::int64_t count);
    void end(std::string& out);

private:
    std::int64_t id_;
    std::int64_t count_ = 0;
};

// One record alone as a compact JSON object (no line feed), as it travels inside a message; false
// with `out` unchanged when it holds a double that is not finite. Read back as strictly as a
// message: empty unless the text is exactly one object of the record's shape.
bool appendRecord(std::string& out, const TransactionDTO& record);
bool appendRecord(std::string& out, const SessionDTO& session);
bool appendRecord(std::string& out, const SessionStepDTO& step);
std::optional<TransactionDTO> decodeTransaction(std::string_view json);
std::optional<SessionDTO> decodeSession(std::string_view json);
std::optional<SessionStepDTO> decodeStep(std::string_view json);

// A text as a JSON string literal, quotes included; a finite number as the codec writes it
// (empty when it is not finite).
std::string encodeText(const std::string& text);
std::string encodeNumber(double number);

// A list of texts as a compact JSON array, and back; empty when the text is not such an array.
std::string encodeTextList(const std::vector<std::string>& texts);
std::optional<std::vector<std::string>> decodeTextList(std::string_view json);

}  // namespace norv
