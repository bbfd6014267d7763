#pragma once
// The bytes of JSON output: a growing buffer and the writing of texts and numbers into it, as the
// codec writes every message (texts escaped and always valid UTF-8, doubles in their shortest form
// that reads back the same).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace norv {

// The writer's output: uninitialised bytes that grow by doubling, kept per thread so that
// writing many messages does not pay for growing a buffer every time.
class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() { std::free(data_); }

    // Room for `count` more bytes; commit() says how many were used.
    char* room(size_t count) {
        if (size_ + count > capacity_) {
            capacity_ = std::max({capacity_ * 2, size_ + count, size_t{4096}});
            data_ = static_cast<char*>(std::realloc(data_, capacity_));
            if (!data_) throw std::bad_alloc();
        }
        return data_ + size_;
    }
    void commit(size_t count) { size_ += count; }
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(std::string_view bytes) {
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    std::string_view view() const { return {data_, size_}; }
    void clear() { size_ = 0; }
    // Gives up the memory of an unusually large message instead of keeping it for the thread.
    void trim() {
        if (capacity_ <= (size_t{4} << 20)) return;
        std::free(std::exchange(data_, nullptr));
        capacity_ = size_ = 0;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A text as a JSON string literal, quotes included. A text that is not valid UTF-8 (never one our
// own readers produced) is written with U+FFFD in place of each bad byte.
void putText(OutputBuffer& out, std::string_view text);
// A finite number as the codec writes it; false, with nothing written, when it is not finite.
bool putNumber(OutputBuffer& out, double number);

}  // namespace norv
