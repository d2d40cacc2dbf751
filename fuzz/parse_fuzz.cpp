// Invariants of feed parsing on any input: no crash, and a feed that parses has a title,
// an id for every item, excerpts within their length, and UTF-8 in every text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/parse.h"
#include "core/parse/text.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view value) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(value.size()), value.data());
  std::abort();
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "café" as c, a, f, 0xC3,
// 0xA9 gives 4. This is only meaningful on valid UTF-8, which expect_utf8 checks first.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void expect_utf8(const char* what, std::string_view s) {
  if (!core::parse::text::valid_utf8(s)) fail(what, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so it is parsed once per process; it is dereferenced unchecked, so the literal must
  // parse.
  static const url::Url base = *url::Url::parse("https://example.com/blog/feed.xml");
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A fixed instant keeps every run of an input reproducible.
  auto feed = core::parse::parse(in, base, core::Instant{1'700'000'000, 0});
  if (!feed) {
    if (feed.error().detail.empty()) fail("error without detail", in);
    return 0;
  }
  if (feed->title.empty()) fail("empty title", in);
  expect_utf8("title", feed->title);
  for (const core::NewItem& item : feed->items) {
    if (item.guid.empty()) fail("empty guid", in);
    expect_utf8("guid", item.guid);
    if (item.title) expect_utf8("item title", *item.title);
    if (item.author) expect_utf8("author", *item.author);
    if (item.summary) {
      expect_utf8("summary", *item.summary);
      // A summary must be non-empty and at most 280 code points.
      if (item.summary->empty() || chars(*item.summary) > 280) fail("bad summary", *item.summary);
    }
    if (item.content_html) expect_utf8("content", item.content_html->str());
  }
  return 0;
}
