#pragma once
// A parsed feed and its articles, as the parser makes them and the library stores them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "core/url.h"

namespace core {

// HTML that went through `SanitizedHtml::clean`, relative addresses already absolute.
// Text read back from the library is taken as already clean (`from_stored`).
class SanitizedHtml {
 public:
  static SanitizedHtml clean(std::string_view html, const url::Url& base);
  static SanitizedHtml from_stored(std::string html) { return SanitizedHtml(std::move(html)); }

  // Plain-text excerpt of at most `max` characters (Unicode scalar values); nothing when
  // the HTML holds no text.
  std::optional<std::string> excerpt(std::size_t max) const;
  // Both at once, for the cost of cleaning alone.
  static std::pair<SanitizedHtml, std::optional<std::string>> clean_with_excerpt(std::string_view html,
                                                                                 const url::Url& base,
                                                                                 std::size_t max);

  const std::string& str() const { return html_; }
  friend bool operator==(const SanitizedHtml&, const SanitizedHtml&) = default;

 private:
  explicit SanitizedHtml(std::string html) : html_(std::move(html)) {}
  std::string html_;
};

struct NewItem {
  std::string guid;
  std::optional<url::Url> url;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<SanitizedHtml> content_html;
  std::optional<std::string> summary;
  Instant published_at;
};

struct ParsedFeed {
  std::string title;  // never empty
  std::optional<url::Url> site_url;
  std::vector<NewItem> items;
};

}  // namespace core
