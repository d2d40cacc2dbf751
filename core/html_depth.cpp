/*
 * Estimates in one pass how deep elements nest in raw markup, so callers can cut a page before
 * parsing slows. Each '<' followed by a letter, or by '/' and a letter, is taken as a tag and its
 * name lowercased; names on the uncounted list are skipped and the rest move a running depth.
 */
#include "core/html_depth.h"

#include <array>
#include <cctype>
#include <string>

namespace core::html {

std::size_t too_deep_at(std::string_view s) {
  static constexpr std::array<std::string_view, 28> kUncounted = {
      "area", "base", "br", "col", "colgroup", "dd", "dt", "embed", "hr", "img", "input", "li", "link", "meta",
      "option", "p", "param", "rp", "rt", "source", "tbody", "td", "tfoot", "th", "thead", "tr", "track", "wbr"};
  std::size_t depth = 0;
  std::string name;
  for (std::size_t i = s.find('<'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('<', i + 1)) {
    const bool end = s[i + 1] == '/';
    std::size_t j = i + (end ? 2 : 1);
    const std::size_t name_start = j;
    while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
    if (j == name_start || !std::isalpha(static_cast<unsigned char>(s[name_start]))) continue;
    name.assign(s.substr(name_start, j - name_start));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool uncounted = false;
    for (std::string_view u : kUncounted) uncounted = uncounted || u == name;
    if (uncounted) continue;
    if (end) {
      // A stray end tag with nothing open leaves the depth at zero.
      if (depth > 0) --depth;
    } else if (++depth > kMaxDepth) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace core::html
