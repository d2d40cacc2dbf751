#pragma once
// Gives the heap's free memory back to the system once a burst of load is over: freed memory
// otherwise stays with the process, scattered over the allocator's per-thread arenas.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>

namespace server {

class MemoryTrim {
 public:
  explicit MemoryTrim(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  // Load has dropped: a second later, unless called again meanwhile, free memory beyond a
  // few megabytes is returned. Call it on one strand.
  void soon();

 private:
  boost::asio::steady_timer timer_;
};

// Returns the heap's free memory to the system when it holds more than `slack` bytes of it;
// whether it did.
bool give_back_free_memory(std::size_t slack);

// Large blocks (documents, bodies) are taken from the system and given back one by one. By
// default the allocator raises that size to the largest block freed so far (up to 32 MB), and
// then keeps twice as much free at the top of every thread's arena, where trimming cannot
// reach: after a burst of large feeds an idle server stayed at ten times its size. Smaller
// blocks freed stay with the heap for the next request, up to a bound, until trimmed.
void give_back_large_blocks();

}  // namespace server
