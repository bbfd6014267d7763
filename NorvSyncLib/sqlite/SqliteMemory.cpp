#include "NorvSyncLib/sqlite/SqliteMemory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define NORV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORV_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef NORV_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace norv::sqlite {
namespace {

// Every block begins with its size; while it waits in a thread's cache, with the next one.
struct alignas(16) Header {
    size_t size;  // usable bytes after the header
    Header* next;
};

// Sizes up to a page with SQLite's own bookkeeping beside it are kept, in steps of 64 bytes.
constexpr size_t kStep = 64;
constexpr size_t kLargestKept = 4608;
constexpr size_t kSizes = kLargestKept / kStep;
// What one thread keeps: enough for a large write's journal, little beside the page cache.
constexpr size_t kBytesKeptPerSize = 256 << 10;
constexpr size_t kBytesKeptPerThread = 4 << 20;

// Trivially destructible, so that it can still be reached while the thread's other objects are
// destroyed; the Reaper gives its blocks back first.
struct ThreadCache {
    Header* first[kSizes];
    size_t bytesOfSize[kSizes];
    size_t bytes;
    bool reaperMade;
    bool ending;  // the thread is ending: blocks go straight back to malloc
};
thread_local ThreadCache cache;

// Kept blocks are out of bounds for the address sanitizer, so a use after free is still caught.
void hide([[maybe_unused]] Header* block) {
#ifdef NORV_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(block + 1, block->size);
#endif
}
void show([[maybe_unused]] Header* block) {
#ifdef NORV_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(block + 1, block->size);
#endif
}

void giveBackAll() {
    for (size_t i = 0; i < kSizes; ++i) {
        while (Header* block = cache.first[i]) {
            cache.first[i] = block->next;
            show(block);
            std::free(block);
        }
        cache.bytesOfSize[i] = 0;
    }
    cache.bytes = 0;
}

struct Reaper {
    ~Reaper() {
        giveBackAll();
        cache.ending = true;
    }
};

void makeReaperOnce() {
    if (cache.reaperMade) return;
    cache.reaperMade = true;
    thread_local Reaper reaper;
    (void)reaper;
}

size_t roundedSize(int bytes) {
    const size_t n = std::max<size_t>(static_cast<size_t>(bytes), 1);
    return n <= kLargestKept ? (n + kStep - 1) / kStep * kStep : (n + 15) / 16 * 16;
}

size_t slotOf(size_t size) { return size / kStep - 1; }

void* allocate(int bytes) {
    const size_t size = roundedSize(bytes);
    if (size <= kLargestKept) {
        const size_t slot = slotOf(size);
        if (Header* block = cache.first[slot]) {
            cache.first[slot] = block->next;
            cache.bytesOfSize[slot] -= size;
            cache.bytes -= size;
            show(block);
            return block + 1;
        }
    }
    auto* block = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!block) return nullptr;
    block->size = size;
    return block + 1;
}

void release(void* memory) {
    if (!memory) return;
    Header* block = static_cast<Header*>(memory) - 1;
    const size_t size = block->size;
    if (size <= kLargestKept && !cache.ending) {
        const size_t slot = slotOf(size);
        if (cache.bytesOfSize[slot] + size <= kBytesKeptPerSize && cache.bytes + size <= kBytesKeptPerThread) {
            makeReaperOnce();
            block->next = cache.first[slot];
            cache.first[slot] = block;
            cache.bytesOfSize[slot] += size;
            cache.bytes += size;
            hide(block);
            return;
        }
    }
    std::free(block);
}

void* resize(void* memory, int bytes) {
    Header* block = static_cast<Header*>(memory) - 1;
    const size_t size = roundedSize(bytes);
    if (size == block->size) return memory;
    if (size > kLargestKept && block->size > kLargestKept) {
        auto* grown = static_cast<Header*>(std::realloc(block, sizeof(Header) + size));
        if (!grown) return nullptr;
        grown->size = size;
        return grown + 1;
    }
    void* moved = allocate(bytes);
    if (!moved) return nullptr;
    std::memcpy(moved, memory, std::min(size, block->size));
    release(memory);
    return moved;
}

int sizeOf(void* memory) { return memory ? static_cast<int>((static_cast<Header*>(memory) - 1)->size) : 0; }
int roundUp(int bytes) { return static_cast<int>(roundedSize(bytes)); }
int start(void*) { return SQLITE_OK; }
void stop(void*) {}

}  // namespace

bool useThreadCachedMemory() {
    static const sqlite3_mem_methods methods = {allocate, release, resize, sizeOf, roundUp, start, stop, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK &&
           sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

}  // namespace norv::sqlite
