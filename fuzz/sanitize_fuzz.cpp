// Invariants of the sanitiser on any input: no crash, a second pass changes nothing, the
// output holds nothing live when parsed again, excerpts keep their length, and the
// shortcuts past the parser agree with the full parse.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/html_depth.h"
#include "core/sanitize.h"
#include "core/url.h"
#include "tests/support/html_check.h"

namespace {

// b defaults to empty, so callers with a single output print an empty "twice" line.
[[noreturn]] void fail(const char* what, std::string_view in, std::string_view a,
                       std::string_view b = {}) {
  std::fprintf(stderr, "%s\ninput:  %.*s\nonce:   %.*s\ntwice:  %.*s\n", what,
               static_cast<int>(in.size()), in.data(), static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// Same code point count as in the other fuzzers: bytes that are not continuation bytes.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const url::Url base = *url::Url::parse("https://example.com/feeds/a/index.xml");
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The full parse is the reference that every shortcut is compared with.
  const std::string by_parse = core::sanitize::clean_by_parse(in, base);
  // Each shortcut returns nothing when it declines the input; only an accepted result must match.
  if (const auto fast = core::sanitize::clean_well_formed(in, base); fast && *fast != by_parse)
    fail("well-formed shortcut differs", in, *fast, by_parse);
  if (const auto fast = core::sanitize::clean_without_parser(in, base); fast && *fast != by_parse)
    fail("repairing shortcut differs", in, *fast, by_parse);
  const std::string once = core::sanitize::clean(in, base);
  // Markup too deep for the parser is cleaned into its text alone.
  if (once != by_parse && core::html::too_deep_at(in) == std::string_view::npos)
    fail("shortcut differs", in, once, by_parse);
  // Cleaning the output again must return the same bytes.
  const std::string twice = core::sanitize::clean(once, base);
  if (once != twice) fail("not idempotent", in, once, twice);
  if (std::string problem = html_check::forbidden_in(once); !problem.empty())
    fail(problem.c_str(), in, once);

  // Three limits, from a single code point up to 280.
  for (std::size_t max : {std::size_t{1}, std::size_t{7}, std::size_t{280}}) {
    const auto excerpt = core::sanitize::excerpt(once, max);
    if (excerpt && chars(*excerpt) > max) fail("excerpt too long", in, *excerpt);
    // The optionals are compared whole: both must be absent, or both present and equal.
    if (excerpt != core::sanitize::excerpt_by_parse(once, max))
      fail("excerpt shortcut differs", in, once, excerpt.value_or("(none)"));
    const core::sanitize::Cleaned both = core::sanitize::clean_with_excerpt(in, base, max);
    if (both.html != once) fail("cleaning with an excerpt differs", in, once, both.html);
    if (both.excerpt != excerpt)
      fail("excerpt gathered while cleaning differs", in, excerpt.value_or("(none)"), both.excerpt.value_or("(none)"));
  }
  // The excerpt shortcut must also agree on uncleaned input, not only on sanitiser output.
  if (core::sanitize::excerpt(in, 280) != core::sanitize::excerpt_by_parse(in, 280))
    fail("excerpt shortcut differs on raw input", in, once);
  return 0;
}
