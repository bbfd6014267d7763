#pragma once
// Where the answers to one connection's requests are delivered: the connection itself, touched
// only on its server's thread. Reply handles and streamed answers hold it weakly, so that an
// answer for a connection that has ended is dropped.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <memory>
#include <string_view>

namespace norv {

class StreamedAnswer;

class AnswerTarget {
public:
    virtual ~AnswerTarget() = default;
    // The answer to one request, made on the server's thread.
    virtual void answer(const Response& response) = 0;
    // The same, encoded on another thread (one complete line).
    virtual void answerLine(std::string_view line) = 0;
    // Streamed answers: opened in request order, written one after another, each whole.
    virtual void streamOpened(std::shared_ptr<StreamedAnswer> stream) = 0;
    virtual void streamPiece(StreamedAnswer& stream, std::string_view piece) = 0;
    virtual void streamFinished(StreamedAnswer& stream) = 0;
    // A stream cannot be completed: the receiver must not be left with half a line.
    virtual void streamAborted() = 0;
    // Complete lines that answer no request (events); they leave with the next write.
    virtual void enqueue(std::string_view lines) = 0;
    // The bytes waiting to be sent to the client.
    virtual size_t backlog() const = 0;
};

}  // namespace norv
