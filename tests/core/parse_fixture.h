#pragma once
// Shared by the feed reading tests: a base address and reading helpers that fail loudly.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/parse.h"
#include "core/parse/formats.h"

namespace parse_fixture {

inline const url::Url& base() {
  static const url::Url b = *url::Url::parse("https://example.com/blog/feed.xml");
  return b;
}

// Reads a document that must read; an empty document on failure after reporting it.
inline core::parse::Document read(std::string_view bytes) {
  auto doc = core::parse::read(bytes, base());
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(doc).value() : core::parse::Document{};
}

inline std::string error_of(std::string_view bytes) {
  auto doc = core::parse::read(bytes, base());
  EXPECT_FALSE(doc.has_value());
  return doc ? std::string() : doc.error().message();
}

inline std::string rfc3339(const std::optional<core::Instant>& t) {
  return t ? core::format_rfc3339(*t) : "none";
}

}  // namespace parse_fixture
