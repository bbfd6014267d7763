#pragma once
// Where the bytes of one long answer go while it is produced, piece by piece, so that memory for
// it stays bounded whatever its size: the socket server gives one per streamed answer, the store
// writes a listing into it. Pieces are written in order from one thread at a time. A producer
// that must not hold its thread while the receiver is slow asks hasRoom() before each write and
// otherwise waits for whenRoom().

#include <functional>
#include <string_view>

namespace norv {

class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    // Appends the next piece of the answer; may wait until earlier pieces have been sent. False
    // when nobody will receive the answer any more (the rest may be dropped).
    virtual bool write(std::string_view piece) = 0;
    // True once nobody will receive the answer (its connection has ended): a producer that has
    // not begun need not.
    virtual bool abandoned() = 0;
    // Whether a write now would not wait: there is room for more, or nobody will receive the
    // answer any more (the write returns false at once).
    virtual bool hasRoom() = 0;
    // Calls `resume` once, on any thread, when hasRoom() has become true; at once when it is.
    virtual void whenRoom(std::function<void()> resume) = 0;
    // The answer is complete (its last piece ended the line).
    virtual void finish() = 0;
    // The answer cannot be completed after some of it was written: the receiver cannot be left
    // with half a line, so its connection ends.
    virtual void abort() = 0;
};

}  // namespace norv
