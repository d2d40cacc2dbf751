#pragma once
// A quick pass over JSON that is well-formed and plain, for the common case. It takes strict
// JSON (RFC 8259, UTF-8) but gives up on numbers that might overflow (more than 18 digits
// before the point, or more than two in the exponent) and on a byte order mark, and it gives
// up at the first error without saying what it was: the caller then reads the document again
// with the full parser, which reports errors. Whatever it takes, the full parser takes too,
// with the same values.
#include <cstdint>
#include <string_view>

namespace core::parse::json_scan {

// The values as they come; true, false and null give no event. A view lasts until the next
// event.
class Events {
 public:
  virtual void start(bool array) = 0;
  virtual void end() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void integer(std::int64_t n) = 0;
  virtual void decimal(std::string_view written) = 0;  // with a fraction or an exponent

 protected:
  ~Events() = default;
};

// False when it gave up, whatever events it gave before.
bool scan(std::string_view json, Events& events);

}  // namespace core::parse::json_scan
