#include "opml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/control_chars.h"
#include "core/discover.h"
#include "core/parse/encoding.h"
#include "db/feeds.h"
#include "db/folders.h"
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
  // nothing outside the bytes is read, the parser's limits hold and any error fails. The
  // bytes are UTF-8 by now, whatever the declaration says.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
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

// The address of every feed below `outline`, itself included, as written.
void refuse_feeds(const Outline& outline, std::vector<std::string>& invalid) {
  if (outline.xml_url) {
    invalid.push_back(*outline.xml_url);
    return;
  }
  for (const Outline& child : outline.children) refuse_feeds(child, invalid);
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
  // In the encoding the document names, UTF-16 by its byte-order mark, as feeds are read.
  const std::optional<std::string> utf8 = core::parse::encoding::to_utf8(document);
  if (utf8) document = *utf8;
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
    if (utf8::has_control(name)) {
      // No folder can have this name: its feeds are refused, as those of a bad address are.
      refuse_feeds(o, subs.invalid);
      continue;
    }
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
  // add_feed::parse_input is this same rule, but for a path without a host ("/feed.xml",
  // "../feed.xml"), which it would read as a host name: a file has no address to resolve it
  // against.
  const std::string_view written = utf8::trim_white_space(*outline.xml_url);
  const bool relative = written.starts_with('/') || written.starts_with('.');
  auto address = relative ? std::nullopt : discover::parse_input(written);
  if (!address) {
    invalid.push_back(std::move(*outline.xml_url));
    return;
  }
  auto title = trimmed(outline.title);
  if (!title) title = trimmed(outline.text);
  // It would become the reader's own title for the feed, which can't hold a control character.
  if (title && utf8::has_control(*title)) {
    invalid.push_back(std::move(*outline.xml_url));
    return;
  }
  std::optional<url::Url> site;
  if (outline.html_url) site = url::Url::parse(*outline.html_url);
  feeds.push_back(FeedEntry{std::move(*address), std::move(title), std::move(site)});
}

namespace {

// An import commits after this many stores or this long, whichever comes first (a commit, a
// disk flush, per feed would cost seconds for a large list), then leaves the library free for
// as long again. A writer waiting meanwhile sleeps in SQLite's busy handler, whose sleeps stay
// within 25 ms for its first 128 ms: it wakes inside a pause and goes first, so no other writer
// waits much longer than one transaction of the import.
constexpr std::size_t kChunkSize = 500;
constexpr auto kChunkTime = std::chrono::milliseconds(25);
constexpr auto kPause = std::chrono::milliseconds(25);

// Runs step(conn, i) for i = 0 .. n-1 in short transactions, each opened by begin(conn) and
// closed by end(conn) before its commit. A failing step ends the run with its error; what came
// before it is committed.
template <class Begin, class Step, class End>
core::Result<void, db::DbError> in_short_transactions(const db::Db& db, std::size_t n, Begin&& begin,
                                                      Step&& step, End&& end) {
  std::size_t i = 0;
  while (i < n) {
    std::optional<db::DbError> failed;
    auto done = db.transaction([&](db::Connection& conn) -> core::Result<void, db::DbError> {
      if (auto r = begin(conn); !r) return r;
      // Timed from the end of the first step, which pays for reading again what others changed.
      std::chrono::steady_clock::time_point until;
      for (std::size_t k = 0; i < n && k < kChunkSize && (k == 0 || std::chrono::steady_clock::now() < until); ++k) {
        if (auto r = step(conn, i); !r) {
          failed = std::move(r).error();
          break;
        }
        ++i;
        if (k == 0) until = std::chrono::steady_clock::now() + kChunkTime;
      }
      return end(conn);
    });
    // The step's own error says more than a commit that failed because of it.
    if (failed) return core::unexpected(std::move(*failed));
    if (!done) return done;
    if (i < n) std::this_thread::sleep_for(kPause);
  }
  return {};
}

core::Result<void, db::DbError> nothing(db::Connection&) { return {}; }

}  // namespace

core::Result<ImportReport, db::DbError> import(const db::Db& db, Subscriptions subscriptions,
                                               core::Instant now) {
  std::vector<std::pair<std::optional<model::FolderId>, FeedEntry>> work;
  for (FeedEntry& f : subscriptions.feeds) work.emplace_back(std::nullopt, std::move(f));
  auto folders = in_short_transactions(
      db, subscriptions.folders.size(), nothing,
      [&](db::Connection& conn, std::size_t i) -> core::Result<void, db::DbError> {
        FolderEntry& folder = subscriptions.folders[i];
        auto found = db::folders::ensure_folder(conn, folder.name);
        if (!found) return core::unexpected(std::move(found).error());
        for (FeedEntry& f : folder.feeds) work.emplace_back(found->id, std::move(f));
        return {};
      },
      nothing);
  if (!folders) return core::unexpected(std::move(folders).error());

  // What the inserter read stays true until someone else writes between two transactions.
  ImportReport report{.invalid = std::move(subscriptions.invalid)};
  db::feeds::FeedInserter inserter;
  db::Generation seen;
  auto feeds = in_short_transactions(
      db, work.size(),
      [&](db::Connection& conn) -> core::Result<void, db::DbError> {
        auto g = db::generation(conn);
        if (!g) return core::unexpected(std::move(g).error());
        if (*g != seen) inserter.forget();
        return {};
      },
      [&](db::Connection& conn, std::size_t i) -> core::Result<void, db::DbError> {
        auto& [folder, entry] = work[i];
        std::string title;
        if (entry.title) title = *entry.title;
        else if (std::string host = entry.url.hostname(); !host.empty()) title = std::move(host);
        else title = entry.url.href();
        // The outline's name may be a reader's rename: it stays as the reader's own title
        // unless the first fetch finds it is the feed's own.
        model::NewFeed feed{.folder_id = folder,
                            .url = std::move(entry.url),
                            .title = std::move(title),
                            .site_url = std::move(entry.site_url),
                            .custom_title = std::move(entry.title)};
        auto stored = inserter.insert(conn, feed, now);
        if (stored) {
          ++report.added;
        } else if (stored.error().is(db::DbError::Kind::AlreadyExists)) {
          ++report.skipped;  // SQLite undid the one statement; the transaction goes on
        } else {
          return core::unexpected(std::move(stored).error());
        }
        return {};
      },
      [&](db::Connection& conn) -> core::Result<void, db::DbError> {
        auto g = db::generation(conn);
        if (!g) return core::unexpected(std::move(g).error());
        seen = *g;
        return {};
      });
  if (!feeds) return core::unexpected(std::move(feeds).error());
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
