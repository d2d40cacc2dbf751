// JSON Feed 1.0 and 1.1, read as the parser goes: only the members the reader uses are kept,
// each item becomes an `Entry` when it closes, and everything else is passed over unbuilt.
// The quick scan reads most documents; nlohmann's parser reads the rest and names the errors.
#include <nlohmann/json.hpp>

#include "core/parse/date.h"
#include "core/parse/formats.h"
#include "core/parse/json_scan.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

using nlohmann::json;

// Members are read as a parsed document would give them: a member named twice counts as its
// last value, and one of the wrong type as absent (a feed is read as far as it makes sense).
using Text = std::optional<std::string>;

// 1.1's "authors" array, else 1.0's single "author"; blank names are left out.
struct Authors {
  std::vector<std::string> listed;  // from "authors" when it is an array
  Text single;                      // from "author" when it is an object
  std::vector<std::string> names() && {
    if (listed.empty() && single) listed.push_back(std::move(*single));
    return std::move(listed);
  }
};

struct ItemMembers {
  std::string id;  // trimmed when a string, as written when a number
  Text url, external_url, title, content_html, content_text, summary, date_published, date_modified;
  std::vector<Text> attachments;  // the "url" of each attachment that is an object
  Authors authors;
};

struct FeedMembers {
  Text version, title, home_page_url, feed_url;
  Authors authors;
  bool items_not_array = false;
  std::vector<Entry> entries;
};

constexpr std::pair<std::string_view, Text ItemMembers::*> kItemTexts[] = {
    {"url", &ItemMembers::url},
    {"external_url", &ItemMembers::external_url},
    {"title", &ItemMembers::title},
    {"content_html", &ItemMembers::content_html},
    {"content_text", &ItemMembers::content_text},
    {"summary", &ItemMembers::summary},
    {"date_published", &ItemMembers::date_published},
    {"date_modified", &ItemMembers::date_modified},
};
constexpr std::pair<std::string_view, Text FeedMembers::*> kFeedTexts[] = {
    {"version", &FeedMembers::version},
    {"title", &FeedMembers::title},
    {"home_page_url", &FeedMembers::home_page_url},
    {"feed_url", &FeedMembers::feed_url},
};

Text non_blank(Text s) {
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return s;
}

void add_link(std::vector<Link>& links, const Text& href, std::optional<std::string> rel,
              const url::Url& base) {
  if (href)
    if (auto l = text::link(*href, std::move(rel), base)) links.push_back(std::move(*l));
}

std::optional<Instant> date_of(const Text& s) {
  if (s) return date::parse(*s);
  return std::nullopt;
}

// The feed's authors stand in later, once the whole document is read.
Entry entry(ItemMembers m, const url::Url& base) {
  Entry e;
  e.id = std::move(m.id);
  add_link(e.links, m.url, std::nullopt, base);
  add_link(e.links, m.external_url, "related", base);
  for (const Text& a : m.attachments) add_link(e.links, a, "enclosure", base);
  e.title = non_blank(std::move(m.title));
  e.authors = std::move(m.authors).names();
  e.content = non_blank(std::move(m.content_html));
  if (!e.content)
    if (auto t = non_blank(std::move(m.content_text))) e.content = text::escape_html(*t);
  if (auto s = non_blank(std::move(m.summary))) e.summary = text::escape_html(*s);
  e.published = date_of(m.date_published);
  e.updated = date_of(m.date_modified);
  return e;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is the news.
std::string describe(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "JSON: " + std::string(what);
}

// JSON values to `FeedMembers`. The values the reader uses sit at most five levels deep;
// anything deeper, or not used, is only counted through, so nesting costs no memory.
class FeedReader final : public json_scan::Events {
 public:
  explicit FeedReader(const url::Url& base) : base_(base) {}

  Result<Document, ParseError> result() &&;

  void start(bool array) override;
  void end() override;
  void key(std::string_view k) override {
    if (!skipped_) pending_ = member(k);
  }
  void string(std::string_view s) override;
  void integer(std::int64_t n) override { number(n); }
  void decimal(std::string_view written) override {
    if (!skipped_ && next() == Slot::Id) item_.id = json::parse(written).dump();
  }
  // Ids that are numbers are written as nlohmann writes the number back.
  template <class Number>
  void number(Number n) {
    if (!skipped_ && next() == Slot::Id) item_.id = json(n).dump();
  }

 private:
  // What the next value is to the reader. Containers the reader enters are kept on `open_`.
  enum class Slot {
    Skip, String, Id, Feed, Items, Item, AuthorList, Author, Attachments, Attachment
  };

  Slot next() const;
  Slot text(Text& t);
  Slot member(std::string_view k);
  Slot author_key(std::string_view k, Authors& a);

  const url::Url& base_;
  FeedMembers feed_;
  ItemMembers item_;           // the item being read; items do not nest
  Text author_name_;           // likewise the author
  Text attachment_url_;        // and the attachment
  Authors* authors_ = nullptr;  // whose author that is
  bool author_listed_ = false;  // in "authors" rather than "author"
  std::vector<Slot> open_;
  Slot pending_ = Slot::Feed;   // the value after the last key, or the document itself
  Text* text_ = nullptr;        // where a Slot::String value goes
  std::size_t skipped_ = 0;     // depth inside a container the reader passes over
};

FeedReader::Slot FeedReader::next() const {
  if (open_.empty()) return pending_;
  switch (open_.back()) {
    case Slot::Items: return Slot::Item;
    case Slot::AuthorList: return Slot::Author;
    case Slot::Attachments: return Slot::Attachment;
    default: return pending_;  // an object: what its last key named
  }
}

FeedReader::Slot FeedReader::text(Text& t) {
  t.reset();
  text_ = &t;
  return Slot::String;
}

FeedReader::Slot FeedReader::author_key(std::string_view k, Authors& a) {
  if (k == "authors") {
    authors_ = &a;
    a.listed.clear();
    return Slot::AuthorList;
  }
  if (k == "author") {
    authors_ = &a;
    a.single.reset();
    return Slot::Author;
  }
  return Slot::Skip;
}

// Each key forgets what an earlier member of that name said.
FeedReader::Slot FeedReader::member(std::string_view k) {
  switch (open_.back()) {
    case Slot::Feed:
      for (auto [name, m] : kFeedTexts)
        if (k == name) return text(feed_.*m);
      if (k == "items") {
        feed_.entries.clear();
        feed_.items_not_array = true;
        return Slot::Items;
      }
      return author_key(k, feed_.authors);
    case Slot::Item:
      for (auto [name, m] : kItemTexts)
        if (k == name) return text(item_.*m);
      if (k == "id") {
        item_.id.clear();
        return Slot::Id;
      }
      if (k == "attachments") {
        item_.attachments.clear();
        return Slot::Attachments;
      }
      return author_key(k, item_.authors);
    case Slot::Author: return k == "name" ? text(author_name_) : Slot::Skip;
    case Slot::Attachment: return k == "url" ? text(attachment_url_) : Slot::Skip;
    default: return Slot::Skip;
  }
}

void FeedReader::string(std::string_view s) {
  if (skipped_) return;
  switch (next()) {
    case Slot::String: *text_ = s; break;
    case Slot::Id: item_.id = text::trim(s); break;
    default: break;
  }
}

void FeedReader::start(bool array) {
  Slot slot = skipped_ ? Slot::Skip : next();
  switch (slot) {
    case Slot::Feed: case Slot::Item: case Slot::Author: case Slot::Attachment:
      if (array) slot = Slot::Skip;
      break;
    case Slot::Items: case Slot::AuthorList: case Slot::Attachments:
      if (!array) slot = Slot::Skip;
      break;
    default: slot = Slot::Skip; break;
  }
  switch (slot) {
    case Slot::Skip: ++skipped_; return;
    case Slot::Items: feed_.items_not_array = false; break;
    case Slot::Item: item_ = {}; break;
    case Slot::Author:
      author_name_.reset();
      author_listed_ = !open_.empty() && open_.back() == Slot::AuthorList;
      break;
    case Slot::Attachment: attachment_url_.reset(); break;
    default: break;
  }
  open_.push_back(slot);
}

void FeedReader::end() {
  if (skipped_) {
    --skipped_;
    return;
  }
  Slot closed = open_.back();
  open_.pop_back();
  switch (closed) {
    case Slot::Item: feed_.entries.push_back(entry(std::move(item_), base_)); break;
    case Slot::Author: {
      Text name = author_name_ ? text::non_empty(*author_name_) : std::nullopt;
      if (!author_listed_) authors_->single = std::move(name);
      else if (name) authors_->listed.push_back(std::move(*name));
      break;
    }
    case Slot::Attachment: item_.attachments.push_back(std::move(attachment_url_)); break;
    default: break;
  }
}

Result<Document, ParseError> FeedReader::result() && {
  const Text& version = feed_.version;
  if (!version || !(version->starts_with("https://jsonfeed.org/version/") ||
                    version->starts_with("http://jsonfeed.org/version/")))
    return unexpected(ParseError{"JSON document is not a JSON Feed (no version)"});
  if (feed_.items_not_array) return unexpected(ParseError{"JSON Feed items is not an array"});

  Document doc;
  doc.title = std::move(feed_.title);
  add_link(doc.links, feed_.home_page_url, std::nullopt, base_);
  add_link(doc.links, feed_.feed_url, "self", base_);
  std::vector<std::string> feed_authors = std::move(feed_.authors).names();
  doc.entries = std::move(feed_.entries);
  for (Entry& e : doc.entries)
    if (e.authors.empty()) e.authors = feed_authors;
  return doc;
}

// nlohmann's SAX events, for the documents the quick scan leaves.
struct FullParse {
  FeedReader& reader;
  std::optional<std::string> error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t n) { reader.number(n); return true; }
  bool number_unsigned(json::number_unsigned_t n) { reader.number(n); return true; }
  bool number_float(json::number_float_t n, const std::string&) { reader.number(n); return true; }
  bool string(std::string& s) { reader.string(s); return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(std::string& k) { reader.key(k); return true; }
  bool start_object(std::size_t) { reader.start(false); return true; }
  bool start_array(std::size_t) { reader.start(true); return true; }
  bool end_object() { reader.end(); return true; }
  bool end_array() { reader.end(); return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    error = ex.what();
    return false;
  }
};

}  // namespace

Result<Document, ParseError> read_json(std::string_view bytes, const url::Url& base) {
  if (FeedReader quick(base); json_scan::scan(bytes, quick)) return std::move(quick).result();
  FeedReader reader(base);
  FullParse full{reader, std::nullopt};
  json::sax_parse(bytes.begin(), bytes.end(), &full);
  if (full.error) return unexpected(ParseError{describe(*full.error)});
  return std::move(reader).result();
}

}  // namespace core::parse
