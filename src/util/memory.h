// Giving memory back to the system. The allocator keeps freed memory for
// reuse, so after a large frame, a paste or a dropped client the server would
// stay at its peak size for ever; large blocks are therefore mapped on their
// own (and unmapped when freed), and whoever frees something large says so,
// which has the loop trim the heap once its batch is done.
#pragma once

#include <cstddef>

namespace ruk {

// Frees at least this large are worth a trim.
inline constexpr size_t LARGE_FREE = size_t{1} << 20;

// Once, at server start: blocks from this size on get mappings of their own.
void tune_allocator();

// Any thread: about `bytes` were freed, or are about to be.
void note_large_free(size_t bytes);

// The loop's thread, between batches: trims the heap when a large free was
// noted since the last trim. True when it trimmed.
bool trim_if_due();

}  // namespace ruk
