#include "opml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/discover.h"
#include "db/feeds.h"
#include "core/utf8.h"

namespace opml {

namespace {

constexpr std::string_view kNotOpml = "Failed to process XML file";
constexpr std::string_view kNoOutlines = "OPML body has no <outline> elements";

std::string_view sv(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

bool is_element(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && sv(n->name) == name;
}

// An unqualified attribute's value. Only text children count: with entity declarations
// refused, character and predefined references arrive as text already.
std::optional<std::string> attribute(const xmlNode* n, std::string_view name) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (a->ns || sv(a->name) != name) continue;
    std::string value;
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE) value += sv(c->content);
    return value;
  }
  return std::nullopt;
}

// The version as a quoted string with its escapes, as the reader's message shows it.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Entity declarations are what XXE and entity bombs are made of, and no subscription list
// needs one: the first declaration stops the parse before anything is expanded or loaded.
void refuse_entity(xmlParserCtxt* ctxt) {
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}
void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  refuse_entity(static_cast<xmlParserCtxt*>(ctx));
}
void on_unparsed_entity_decl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuse_entity(static_cast<xmlParserCtxt*>(ctx));
}

// Loads well-formed XML without DTD loading, entity substitution or network; nothing on any
// failure or when the document declares an entity.
std::unique_ptr<xmlDoc, DocFree> load(std::string_view bytes) {
  static std::once_flag init;
  std::call_once(init, xmlInitParser);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return nullptr;
  bool declared_entity = false;
  ctxt->_private = &declared_entity;
  ctxt->sax->entityDecl = &on_entity_decl;
  ctxt->sax->unparsedEntityDecl = &on_unparsed_entity_decl;
  // No NOENT, DTDLOAD, DTDATTR, DTDVALID, HUGE or RECOVER: references stay unexpanded,
  // nothing outside the bytes is read, the parser's limits hold and any error fails.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
  if (declared_entity || !ctxt->wellFormed) return nullptr;
  return doc;
}

// Outline elements below `parent` with the attributes read here. The parser's depth limit
// bounds the recursion.
std::vector<Outline> outlines(const xmlNode* parent) {
  std::vector<Outline> list;
  for (const xmlNode* n = parent->children; n; n = n->next) {
    if (!is_element(n, "outline")) continue;
    list.push_back(Outline{.text = attribute(n, "text"),
                           .type = std::nullopt,
                           .xml_url = attribute(n, "xmlUrl"),
                           .html_url = attribute(n, "htmlUrl"),
                           .title = attribute(n, "title"),
                           .children = outlines(n)});
  }
  return list;
}

// Trimmed; nothing when absent or empty after trimming.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = utf8::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// ----------------------------------------------------------------------------------------
// Writing

bool allowed_in_xml(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// Escapes the five predefined entities. Characters that XML 1.0 cannot hold at all (most
// C0 controls, U+FFFE, U+FFFF) are left out, so that an exported document always reads back.
void escape_into(std::string& out, std::string_view raw) {
  std::string valid;
  bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    valid = utf8::decode_lossy(raw);
    raw = valid;
  }
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = c;
    if (len == 2) cp = c & 0x1F;
    if (len == 3) cp = c & 0x0F;
    if (len == 4) cp = c & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
    if (allowed_in_xml(cp)) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.append(raw.substr(i, len));
      }
    }
    i += len;
  }
}

void attr_into(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  out += ' ';
  out += name;
  out += "=\"";
  escape_into(out, *value);
  out += '"';
}

void outline_into(std::string& out, const Outline& o) {
  out += "<outline";
  attr_into(out, "text", o.text);
  attr_into(out, "type", o.type);
  attr_into(out, "xmlUrl", o.xml_url);
  attr_into(out, "htmlUrl", o.html_url);
  attr_into(out, "title", o.title);
  if (o.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const Outline& c : o.children) outline_into(out, c);
  out += "</outline>";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportReport& r) {
  j = nlohmann::ordered_json::object();
  j["added"] = r.added;
  j["skipped"] = r.skipped;
  j["invalid"] = r.invalid;
}

core::Result<Subscriptions, OpmlError> parse(std::string_view document) {
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  auto doc = load(document);
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root || !is_element(root, "opml")) return core::unexpected(OpmlError(std::string(kNotOpml)));
  auto version = attribute(root, "version");
  const xmlNode* body = nullptr;
  for (const xmlNode* n = root->children; n && !body; n = n->next)
    if (is_element(n, "body")) body = n;
  if (!version || !body) return core::unexpected(OpmlError(std::string(kNotOpml)));
  if (*version != "1.0" && *version != "1.1" && *version != "2.0")
    return core::unexpected(OpmlError("Unsupported OPML version: " + debug_quoted(*version)));
  std::vector<Outline> top = outlines(body);
  if (top.empty()) return core::unexpected(OpmlError(std::string(kNoOutlines)));

  Subscriptions subs;
  for (Outline& o : top) {
    if (o.xml_url) {
      collect_feeds(std::move(o), subs.feeds, subs.invalid);
      continue;
    }
    std::string name = trimmed(o.title).value_or(std::string(utf8::trim_white_space(o.text.value_or(""))));
    std::vector<FeedEntry> feeds;
    collect_feeds(std::move(o), feeds, subs.invalid);
    auto same = std::find_if(subs.folders.begin(), subs.folders.end(),
                             [&](const FolderEntry& f) { return f.name == name; });
    if (same != subs.folders.end()) {
      std::move(feeds.begin(), feeds.end(), std::back_inserter(same->feeds));
    } else if (!feeds.empty()) {
      subs.folders.push_back(FolderEntry{std::move(name), std::move(feeds)});
    }
  }
  return subs;
}

void collect_feeds(Outline outline, std::vector<FeedEntry>& feeds, std::vector<std::string>& invalid) {
  if (!outline.xml_url) {
    for (Outline& child : outline.children) collect_feeds(std::move(child), feeds, invalid);
    return;
  }
  // add_feed::parse_input is this same rule.
  auto address = discover::parse_input(*outline.xml_url);
  if (!address) {
    invalid.push_back(std::move(*outline.xml_url));
    return;
  }
  auto title = trimmed(outline.title);
  if (!title) title = trimmed(outline.text);
  std::optional<url::Url> site;
  if (outline.html_url) site = url::Url::parse(*outline.html_url);
  feeds.push_back(FeedEntry{std::move(*address), std::move(title), std::move(site)});
}

core::Result<ImportReport, db::DbError> import(const db::Db& db, Subscriptions subscriptions,
                                               core::Instant now) {
  std::vector<std::pair<std::optional<model::FolderId>, FeedEntry>> work;
  for (FeedEntry& f : subscriptions.feeds) work.emplace_back(std::nullopt, std::move(f));
  for (FolderEntry& folder : subscriptions.folders) {
    auto found = db.ensure_folder(folder.name);
    if (!found) return core::unexpected(std::move(found).error());
    for (FeedEntry& f : folder.feeds) work.emplace_back(found->id, std::move(f));
  }

  // The feeds go in one transaction: a commit per feed costs a disk flush each, seconds for
  // a large list. It is committed also when an insert fails, so that what came before the
  // failure stays stored, as if every insert had committed by itself.
  ImportReport report{.invalid = std::move(subscriptions.invalid)};
  std::optional<db::DbError> stopped;
  auto done = db.transaction([&](db::Connection& conn) -> core::Result<bool, db::DbError> {
    for (auto& [folder, entry] : work) {
      std::string title;
      if (entry.title) title = std::move(*entry.title);
      else if (std::string host = entry.url.hostname(); !host.empty()) title = std::move(host);
      else title = entry.url.href();
      model::NewFeed feed{.folder_id = folder,
                          .url = std::move(entry.url),
                          .title = std::move(title),
                          .site_url = std::move(entry.site_url)};
      auto stored = db::feeds::insert_feed(conn, feed, now);
      if (stored) {
        ++report.added;
      } else if (stored.error().is(db::DbError::Kind::AlreadyExists)) {
        ++report.skipped;  // SQLite undid the one statement; the transaction goes on
      } else {
        stopped = std::move(stored).error();
        break;
      }
    }
    return true;
  });
  // The insert's own error says more than a commit that failed because of it.
  if (stopped) return core::unexpected(std::move(*stopped));
  if (!done) return core::unexpected(std::move(done).error());
  return report;
}

Outline feed_outline(const model::SidebarFeed& feed) {
  std::optional<std::string> site;
  if (feed.site_url) site = feed.site_url->href();
  return Outline{.text = feed.title,
                 .type = "rss",
                 .xml_url = feed.url.href(),
                 .html_url = std::move(site),
                 .title = feed.title,
                 .children = {}};
}

std::string render(const model::Sidebar& sidebar) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\"><head><title>";
  escape_into(out, TITLE);
  out += "</title></head>";
  if (sidebar.folders.empty() && sidebar.uncategorized.empty()) {
    out += "<body/>";
  } else {
    out += "<body>";
    for (const model::SidebarFolder& f : sidebar.folders) {
      Outline folder{.text = f.folder.name, .title = f.folder.name};
      for (const model::SidebarFeed& feed : f.feeds) folder.children.push_back(feed_outline(feed));
      outline_into(out, folder);
    }
    for (const model::SidebarFeed& feed : sidebar.uncategorized) outline_into(out, feed_outline(feed));
    out += "</body>";
  }
  out += "</opml>\n";
  return out;
}

}  // namespace opml
