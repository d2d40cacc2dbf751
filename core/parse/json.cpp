// JSON Feed 1.0 and 1.1.
#include <nlohmann/json.hpp>

#include "core/parse/date.h"
#include "core/parse/formats.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

using nlohmann::json;

// Members of the wrong type count as absent: a feed is read as far as it makes sense.
std::optional<std::string> string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_blank(std::optional<std::string> s) {
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return s;
}

void add_link(std::vector<Link>& links, const json& obj, const char* key,
              std::optional<std::string> rel, const url::Url& base) {
  if (auto href = string_member(obj, key))
    if (auto l = text::link(*href, std::move(rel), base)) links.push_back(std::move(*l));
}

// 1.1's "authors" array, else 1.0's single "author".
std::vector<std::string> authors(const json& obj) {
  std::vector<std::string> out;
  auto add = [&out](const json& a) {
    if (!a.is_object()) return;
    if (auto name = string_member(a, "name"))
      if (auto n = text::non_empty(*name)) out.push_back(std::move(*n));
  };
  if (auto it = obj.find("authors"); it != obj.end() && it->is_array())
    for (const json& a : *it) add(a);
  if (out.empty())
    if (auto it = obj.find("author"); it != obj.end()) add(*it);
  return out;
}

std::optional<Instant> date_member(const json& obj, const char* key) {
  if (auto s = string_member(obj, key)) return date::parse(*s);
  return std::nullopt;
}

Entry item(const json& it, const url::Url& base, const std::vector<std::string>& feed_authors) {
  Entry e;
  // Ids are strings, but readers are told to take numbers too.
  if (auto id = it.find("id"); id != it.end()) {
    if (id->is_string()) e.id = std::string(text::trim(id->get_ref<const std::string&>()));
    else if (id->is_number()) e.id = id->dump();
  }
  add_link(e.links, it, "url", std::nullopt, base);
  add_link(e.links, it, "external_url", "related", base);
  if (auto att = it.find("attachments"); att != it.end() && att->is_array())
    for (const json& a : *att)
      if (a.is_object()) add_link(e.links, a, "url", "enclosure", base);
  e.title = non_blank(string_member(it, "title"));
  e.authors = authors(it);
  if (e.authors.empty()) e.authors = feed_authors;
  e.content = non_blank(string_member(it, "content_html"));
  if (!e.content)
    if (auto t = non_blank(string_member(it, "content_text"))) e.content = text::escape_html(*t);
  if (auto s = non_blank(string_member(it, "summary"))) e.summary = text::escape_html(*s);
  e.published = date_member(it, "date_published");
  e.updated = date_member(it, "date_modified");
  return e;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is the news.
std::string describe(const json::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "JSON: " + std::string(what);
}

}  // namespace

Result<Document, ParseError> read_json(std::string_view bytes, const url::Url& base) {
  json root;
  try {
    root = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& ex) {
    return unexpected(ParseError{describe(ex)});
  }
  auto version = root.is_object() ? string_member(root, "version") : std::nullopt;
  if (!version || !(version->starts_with("https://jsonfeed.org/version/") ||
                    version->starts_with("http://jsonfeed.org/version/")))
    return unexpected(ParseError{"JSON document is not a JSON Feed (no version)"});

  Document doc;
  doc.title = string_member(root, "title");
  add_link(doc.links, root, "home_page_url", std::nullopt, base);
  add_link(doc.links, root, "feed_url", "self", base);
  std::vector<std::string> feed_authors = authors(root);
  if (auto items = root.find("items"); items != root.end()) {
    if (!items->is_array()) return unexpected(ParseError{"JSON Feed items is not an array"});
    for (json& it : *items) {
      if (it.is_object()) doc.entries.push_back(item(it, base, feed_authors));
      it = nullptr;  // frees the item once read
    }
  }
  return doc;
}

}  // namespace core::parse
