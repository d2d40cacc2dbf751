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

void give_back_large_blocks() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

}  // namespace server
