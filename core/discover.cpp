#include "core/discover.h"

#include "core/html_depth.h"

#include <algorithm>
#include <string>

#include <gumbo.h>

#include "core/ascii.h"
#include "core/gumbo_arena.h"
#include "core/utf8.h"

namespace discover {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

using core::ascii_iequals;

// Whether the URL parser would refuse `text` for want of a scheme (a relative reference with
// no base) rather than for anything else. It sees the text as its own preprocessing leaves
// it: C0 controls and spaces stripped at both ends, tabs and line breaks removed.
bool lacks_scheme(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  if (s.empty() || !ascii_alpha(s[0])) return true;
  for (char c : s) {
    if (c == ':') return false;
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return true;
  }
  return true;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_html_space(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !is_html_space(list[i])) ++i;
    if (i > start && ascii_iequals(list.substr(start, i - start), token)) return true;
  }
  return false;
}

bool is_feed_type(std::string_view type) {
  type = utf8::trim_white_space(type);
  return std::any_of(FEED_TYPES.begin(), FEED_TYPES.end(), [&](std::string_view t) { return ascii_iequals(type, t); });
}

const char* attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

}  // namespace

std::optional<url::Url> parse_input(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  auto address = url::Url::parse(trimmed);
  if (!address) {
    if (!lacks_scheme(trimmed)) return std::nullopt;
    address = url::Url::parse("https://" + std::string(trimmed));
    if (!address) return std::nullopt;
  }
  if (address->scheme() != "http" && address->scheme() != "https") return std::nullopt;
  return address;
}

std::vector<url::Url> feed_links(std::string_view html, const url::Url& page) {
  // Announced feeds sit in the head; a page nested too deep for the parser is read up to
  // the point where it becomes so.
  html = html.substr(0, core::html::too_deep_at(html));
  core::GumboArena arena;
  GumboOptions options = arena.options();
  options.max_errors = 0;
  GumboOutput* output = arena.parse(options, html);

  std::vector<url::Url> links;
  // Pre-order walk with an explicit stack: pages can nest deeper than the call stack allows.
  std::vector<const GumboNode*> stack{output->document};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT) {
      const GumboElement& e = node->v.element;
      children = &e.children;
      if (e.tag == GUMBO_TAG_LINK) {
        const char* rel = attribute(e, "rel");
        const char* type = attribute(e, "type");
        const char* href = attribute(e, "href");
        if (rel && type && href && has_token(rel, "alternate") && is_feed_type(type))
          if (auto u = url::Url::parse(href, &page)) links.push_back(std::move(*u));
      }
    }
    // Template contents are inert, so they announce nothing.
    if (!children) continue;
    for (unsigned i = children->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
  return links;
}

std::vector<url::Url> candidates(std::string_view body, const url::Url& page) {
  std::vector<url::Url> list = feed_links(utf8::decode_lossy(body), page);
  for (std::string_view path : USUAL_PATHS) {
    auto u = url::Url::parse(path, &page);
    if (!u) continue;
    if (std::any_of(list.begin(), list.end(), [&](const url::Url& c) { return c.href() == u->href(); })) continue;
    list.push_back(std::move(*u));
  }
  return list;
}

}  // namespace discover
