// The heap's settings for a server that frees large answers on every request.
#include "server/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// An answer's memory, freed, stays with the heap for the next request: handing it back to the
// system on every free and faulting it in again made each answer cost a millisecond. It goes
// back when free memory is given back after a burst.
TEST(Memory, AFreedAnswerStaysWithTheHeapUntilGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers bring an allocator of their own, without these settings. Run by the
  // unsanitized build of the suites (`make bench`).
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  server::give_back_large_blocks();
  constexpr std::size_t kAnswer = 512 * 1024;
  void* answer = std::malloc(kAnswer);
  ASSERT_NE(answer, nullptr);
  std::memset(answer, 'a', kAnswer);
  std::free(answer);
  // What the main arena could give back from its top.
  EXPECT_GE(mallinfo2().keepcost, kAnswer);
  EXPECT_TRUE(server::give_back_free_memory(0));
  EXPECT_LT(mallinfo2().keepcost, kAnswer);
}

}  // namespace
