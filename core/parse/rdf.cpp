// RSS 1.0 and RSS 0.90: <rdf:RDF> with a <channel> and <item>s beside it.
#include "core/parse/dc_dates.h"
#include "core/parse/formats.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

// The RSS elements of either version; unqualified ones are taken too.
bool own(const xml::Node* n, std::string_view local) {
  return xml::is(n, xml::ns::rss10, local) || xml::is(n, xml::ns::rss090, local) || xml::is(n, "", local);
}

// Returns the text untrimmed; only text that is all whitespace counts as none.
std::optional<std::string> non_blank(std::string s) {
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

// Resolved against the xml:base in scope, as the item's HTML is.
std::optional<Link> link(xml::Tree& tree, const xml::Node* n, const url::Url& base) {
  const std::optional<url::Url> scoped = xml::base_in_scope(n, base);
  // Without an xml:base on the node or its ancestors, the document base is used; text::link trims
  // the href and gives nothing when it is empty.
  return text::link(tree.text(n), std::nullopt, scoped ? *scoped : base);
}

Entry item(xml::Tree& tree, const xml::Node* item, const url::Url& base) {
  Entry e;
  e.rss_title = true;
  DcDates dc;
  // Without rdf:about the id stays empty, and read gives the entry a stable id later.
  if (auto about = xml::attr(item, "about", xml::ns::rdf)) e.id = std::string(text::trim(*about));
  // Each flag is set by the first such child even when that child is blank, so a blank first
  // title, description or content:encoded is never replaced by a later one; links and creators
  // accumulate.
  bool have_title = false, have_summary = false, have_content = false;
  for (const xml::Node* c : tree.elements(item)) {
    if (own(c, "title")) {
      if (!have_title) e.title = non_blank(tree.text(c));
      have_title = true;
    } else if (own(c, "link")) {
      if (auto l = link(tree, c, base)) e.links.push_back(std::move(*l));
    } else if (own(c, "description")) {
      if (!have_summary) {
        e.summary = non_blank(tree.html(c));
        e.summary_base = xml::base_in_scope(c, base);
      }
      have_summary = true;
    } else if (xml::is(c, xml::ns::content, "encoded")) {
      if (!have_content) {
        e.content = non_blank(tree.html(c));
        e.content_base = xml::base_in_scope(c, base);
      }
      have_content = true;
    } else if (xml::is(c, xml::ns::dc, "creator")) {
      if (auto name = text::person_name(tree.text(c))) e.authors.push_back(std::move(*name));
    } else {
      // Every other child goes to DcDates, and dc.fill runs only once all children are read.
      dc.read(tree, c);
    }
  }
  dc.fill(e);
  return e;
}

}  // namespace

Document read_rdf(xml::Tree& tree, const url::Url& base) {
  Document doc;
  doc.rss_title = true;
  for (const xml::Node* c : tree.elements(tree.root())) {
    if (own(c, "channel")) {
      for (const xml::Node* f : tree.elements(c)) {
        // The first title in any channel wins, even a blank one, since it is stored as read
        // without non_blank.
        if (own(f, "title") && !doc.title) {
          doc.title = tree.text(f);
        } else if (own(f, "link")) {
          if (auto l = link(tree, f, base)) doc.links.push_back(std::move(*l));
        } else if (own(f, "item")) {
          // Misplaced inside the channel; read anyway.
          doc.entries.push_back(item(tree, f, base));
          // Released once read, so its subtree's memory can be reused; the emptied node stays, so
          // this loop goes on past it.
          tree.release(f);
        }
      }
    } else if (own(c, "item")) {
      doc.entries.push_back(item(tree, c, base));
      tree.release(c);
    }
  }
  return doc;
}

}  // namespace core::parse
