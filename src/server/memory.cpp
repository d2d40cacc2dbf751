#include "server/memory.h"

#include <malloc.h>

#include <chrono>

namespace server {

void MemoryTrim::soon() {
  timer_.expires_after(std::chrono::seconds(1));  // a wait still pending ends as aborted
  // Touches nothing of this object: the timer's end aborts the wait.
  timer_.async_wait([](const boost::system::error_code& ec) {
    if (!ec) give_back_free_memory(8 * 1024 * 1024);
  });
}

bool give_back_free_memory(std::size_t slack) {
  if (mallinfo2().fordblks <= slack) return false;
  malloc_trim(0);
  return true;
}

void give_back_large_blocks() {
  constexpr int kLarge = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLarge);
  // Fixing the size above also fixes the free memory that an arena keeps at its top, at a
  // default of 128 KB: every answer larger than that went back to the system when freed, and
  // was faulted in again for the next. Twice a large block, as the allocator's own rule has it,
  // keeps what one request frees; bursts are trimmed once they are over (MemoryTrim).
  mallopt(M_TRIM_THRESHOLD, 2 * kLarge);
}

}  // namespace server
