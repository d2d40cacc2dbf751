// Invariants of OPML reading on any input: no crash; a document that reads gives folders with
// distinct names and at least one feed each, titles that are never empty, and addresses that
// serialise again; a refusal carries one of the reader's own texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "opml.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view value) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(value.size()), value.data());
  std::abort();
}

void check_feed(const opml::FeedEntry& feed) {
  const std::string href = feed.url.href();
  if (href.empty()) fail("empty feed address", href);
  if (feed.url.scheme() != "http" && feed.url.scheme() != "https") fail("feed scheme", href);
  if (feed.title && feed.title->empty()) fail("empty title", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = opml::parse(in);
  if (!parsed) {
    const std::string& why = parsed.error().source();
    if (why != "Failed to process XML file" && why != "OPML body has no <outline> elements" &&
        !why.starts_with("Unsupported OPML version: ")) {
      fail("unknown reader text", why);
    }
    return 0;
  }
  std::set<std::string> names;
  for (const auto& folder : parsed->folders) {
    if (!names.insert(folder.name).second) fail("folder twice", folder.name);
    if (folder.feeds.empty()) fail("folder without feeds", folder.name);
    for (const auto& feed : folder.feeds) check_feed(feed);
  }
  for (const auto& feed : parsed->feeds) check_feed(feed);
  return 0;
}
