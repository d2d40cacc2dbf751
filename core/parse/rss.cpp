// RSS 0.91, 0.92 and 2.0: <rss><channel> with <item>s.
#include "core/parse/date.h"
#include "core/parse/dc_dates.h"
#include "core/parse/formats.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

bool has_alternate(const std::vector<Link>& links) {
  for (const Link& l : links)
    if (!l.rel || *l.rel == "alternate") return true;
  return false;
}

// RSS's own elements are unqualified, or in whatever namespace the root element declares
// (some feeds give <rss> a default namespace).
struct Rss {
  xml::Tree& tree;
  const url::Url& base;
  std::string_view own_ns;

  bool own(const xml::Node* n, std::string_view local) const { return xml::is(n, own_ns, local); }

  std::optional<std::string> title(const xml::Node* n) const {
    std::string t = tree.text(n);
    if (text::trim(t).empty()) return std::nullopt;
    return t;
  }

  std::optional<std::string> html(const xml::Node* n) const {
    std::string h = tree.html(n);
    if (text::trim(h).empty()) return std::nullopt;
    return h;
  }

  // Resolved against the xml:base in scope, as the item's HTML is.
  void add_link(std::vector<Link>& links, const xml::Node* n) const {
    const std::optional<url::Url> scoped = xml::base_in_scope(n, base);
    const url::Url& b = scoped ? *scoped : base;
    std::optional<Link> l;
    if (own(n, "link"))
      l = text::link(tree.text(n), std::nullopt, b);
    else if (xml::is(n, xml::ns::atom, "link"))
      l = text::link(xml::attr(n, "href").value_or(""), xml::attr(n, "rel"), b);
    else if (own(n, "enclosure"))
      l = text::link(xml::attr(n, "url").value_or(""), "enclosure", b);
    if (l) links.push_back(std::move(*l));
  }

  Entry item(const xml::Node* item) const {
    Entry e;
    e.rss_title = true;
    std::optional<std::string> permalink;
    DcDates dc;
    bool have_content = false, have_summary = false, have_title = false, have_pub = false;
    for (const xml::Node* c : tree.elements(item)) {
      if (own(c, "title")) {
        if (!have_title) e.title = title(c);
        have_title = true;
      } else if (own(c, "link") || own(c, "enclosure") || xml::is(c, xml::ns::atom, "link")) {
        add_link(e.links, c);
      } else if (own(c, "guid")) {
        if (e.id.empty()) {
          e.id = std::string(text::trim(tree.text(c)));
          // A guid is a permalink unless it says otherwise.
          if (xml::attr(c, "isPermaLink").value_or("true") != "false") permalink = e.id;
        }
      } else if (own(c, "description")) {
        if (!have_summary) {
          e.summary = html(c);
          e.summary_base = xml::base_in_scope(c, base);
        }
        have_summary = true;
      } else if (xml::is(c, xml::ns::content, "encoded")) {
        if (!have_content) {
          e.content = html(c);
          e.content_base = xml::base_in_scope(c, base);
        }
        have_content = true;
      } else if (own(c, "author") || xml::is(c, xml::ns::dc, "creator")) {
        if (auto name = text::person_name(tree.text(c))) e.authors.push_back(std::move(*name));
      } else if (own(c, "pubDate")) {
        if (!have_pub) e.published = date::parse(tree.text(c));
        have_pub = true;
      } else {
        dc.read(tree, c);
      }
    }
    dc.fill(e);
    // Without a link of its own, an item's permalink guid is its address; only a guid that
    // is an absolute http(s) address on its own counts, never one resolved from a bare id.
    if (permalink && !has_alternate(e.links)) {
      if (auto u = url::Url::parse(*permalink); u && (u->scheme() == "http" || u->scheme() == "https"))
        e.links.insert(e.links.begin(), Link{u->href(), std::nullopt});
    }
    return e;
  }
};

}  // namespace

Document read_rss(xml::Tree& tree, const url::Url& base) {
  const xml::Node* root = tree.root();
  Rss rss{tree, base, xml::ns_of(root)};
  Document doc;
  doc.rss_title = true;
  const xml::Node* channel = nullptr;
  for (const xml::Node* c : tree.elements(root))
    if (rss.own(c, "channel")) {
      channel = c;
      break;
    }
  if (channel) {
    bool have_title = false;
    for (const xml::Node* c : tree.elements(channel)) {
      if (rss.own(c, "title")) {
        if (!have_title) doc.title = tree.text(c);
        have_title = true;
      } else if (rss.own(c, "link") || xml::is(c, xml::ns::atom, "link")) {
        rss.add_link(doc.links, c);
      } else if (rss.own(c, "item")) {
        doc.entries.push_back(rss.item(c));
        tree.release(c);
      }
    }
  }
  // Some feeds put their items beside the channel instead of inside it.
  for (const xml::Node* c : tree.elements(root))
    if (rss.own(c, "item")) {
      doc.entries.push_back(rss.item(c));
      tree.release(c);
    }
  return doc;
}

}  // namespace core::parse
