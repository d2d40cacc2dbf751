// Atom 1.0 (RFC 4287): <feed> with <entry>s.
#include "core/parse/date.h"
#include "core/parse/formats.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

std::optional<std::string> non_blank(std::string s) {
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

struct Atom {
  xml::Tree& tree;
  std::string_view own_ns;  // Atom's namespace, or none for feeds that forgot to declare it
  const url::Url& address;  // the document's own, below every xml:base

  bool own(const xml::Node* n, std::string_view local) const { return xml::is(n, own_ns, local); }

  // xml:base on an element rebases the relative references inside it.
  static url::Url rebase(const xml::Node* n, const url::Url& outer) {
    if (auto b = xml::attr(n, "base", xml::ns::xml))
      if (auto u = url::Url::parse(text::trim(*b), &outer)) return *u;
    return outer;
  }

  // A text construct as plain text.
  std::string plain(const xml::Node* n) const {
    std::string type = xml::attr(n, "type").value_or("text");
    if (type == "html") return text::html_to_text(tree.text(n));
    if (type == "xhtml") return text::html_to_text(tree.xhtml(n));
    return tree.text(n);
  }

  // A text construct or content as HTML; nothing for out-of-line or binary content.
  std::optional<std::string> markup(const xml::Node* n) const {
    if (xml::attr(n, "src")) return std::nullopt;
    std::string type = xml::attr(n, "type").value_or("text");
    std::string body;
    if (type == "html" || type == "text/html") body = tree.html(n);
    else if (type == "xhtml" || type == "application/xhtml+xml") body = tree.xhtml(n);
    else if (type == "text" || type.starts_with("text/")) body = text::escape_html(tree.text(n));
    else return std::nullopt;
    return non_blank(std::move(body));
  }

  // The name of an <author>, if it has one.
  void author(const xml::Node* a, std::vector<std::string>& out) const {
    for (const xml::Node* p : tree.elements(a))
      if (own(p, "name")) {
        if (auto name = text::non_empty(tree.text(p))) out.push_back(std::move(*name));
        break;
      }
  }

  void authors(const xml::Node* parent, std::vector<std::string>& out) const {
    for (const xml::Node* c : tree.elements(parent))
      if (own(c, "author")) author(c, out);
  }

  std::optional<Link> link(const xml::Node* n, const url::Url& base) const {
    return text::link(xml::attr(n, "href").value_or(""), xml::attr(n, "rel"), rebase(n, base));
  }

  // Without the feed's authors, which may come after the entry; see read_atom.
  Entry entry(const xml::Node* entry, const url::Url& outer) const {
    Entry e;
    url::Url base = rebase(entry, outer);
    bool have_id = false, have_title = false, have_content = false, have_summary = false;
    const xml::Node* source = nullptr;
    for (const xml::Node* c : tree.elements(entry)) {
      if (own(c, "id")) {
        if (!have_id) e.id = std::string(text::trim(tree.text(c)));
        have_id = true;
      } else if (own(c, "title")) {
        if (!have_title) e.title = non_blank(plain(c));
        have_title = true;
      } else if (own(c, "link")) {
        if (auto l = link(c, base)) e.links.push_back(std::move(*l));
      } else if (own(c, "content")) {
        if (!have_content) {
          e.content = markup(c);
          e.content_base = xml::base_in_scope(c, address);
        }
        have_content = true;
      } else if (own(c, "summary")) {
        if (!have_summary) {
          e.summary = markup(c);
          e.summary_base = xml::base_in_scope(c, address);
        }
        have_summary = true;
      } else if (own(c, "published")) {
        if (!e.published) e.published = date::parse(tree.text(c));
      } else if (own(c, "updated")) {
        if (!e.updated) e.updated = date::parse(tree.text(c));
      } else if (own(c, "source")) {
        if (!source) source = c;
      }
    }
    // An entry without authors has those of its source, else those of the feed.
    authors(entry, e.authors);
    if (e.authors.empty() && source) authors(source, e.authors);
    return e;
  }
};

}  // namespace

Document read_atom(xml::Tree& tree, const url::Url& outer) {
  const xml::Node* root = tree.root();
  Atom atom{tree, xml::ns_of(root), outer};
  url::Url base = Atom::rebase(root, outer);
  Document doc;
  std::vector<std::string> feed_authors;
  for (const xml::Node* c : tree.elements(root)) {
    if (atom.own(c, "author")) {
      atom.author(c, feed_authors);
    } else if (atom.own(c, "title")) {
      if (!doc.title) doc.title = atom.plain(c);
    } else if (atom.own(c, "link")) {
      if (auto l = atom.link(c, base)) doc.links.push_back(std::move(*l));
    } else if (atom.own(c, "entry")) {
      doc.entries.push_back(atom.entry(c, base));
      tree.release(c);
    }
  }
  // The feed's authors are known only once the whole feed is read.
  for (Entry& e : doc.entries)
    if (e.authors.empty()) e.authors = feed_authors;
  return doc;
}

}  // namespace core::parse
