#include "util/memory.h"

#include <malloc.h>

#include <atomic>

namespace ruk {

namespace {

// Below this, blocks come from the heap as usual: the screens' rows and the
// 64 KiB output blocks are reused all the time and must not cost a mapping.
constexpr int OWN_MAPPING_FROM = 256 * 1024;
constexpr int KEEP_AT_TOP = 1 << 20;

std::atomic<size_t> freed_since_trim{0};

}  // namespace

void tune_allocator() {
    // A fixed threshold also stops glibc from raising it after each freed
    // mapping, which is what let a 60 MiB frame stay in the heap afterwards.
    (void)::mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_FROM);
    (void)::mallopt(M_TRIM_THRESHOLD, KEEP_AT_TOP);
}

void note_large_free(size_t bytes) { freed_since_trim.fetch_add(bytes, std::memory_order_relaxed); }

bool trim_if_due() {
    if (freed_since_trim.load(std::memory_order_relaxed) < LARGE_FREE) return false;
    freed_since_trim.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
    return true;
}

}  // namespace ruk
