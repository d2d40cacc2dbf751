#pragma once
// The XML side of reading feeds: loading a document safely, and what the RSS, RSS 1.0 and
// Atom readers need of its nodes.
//
// Loading never touches the network or the file system: no DTD is loaded, no external entity
// is read, libxml2's default limits stay on. Entities declared inside the document are
// expanded only within a budget, so an entity bomb that slips past the parser's own checks
// still costs a bounded amount of memory.
#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/parse.h"
#include "core/result.h"

namespace core::parse::xml {

namespace ns {
inline constexpr std::string_view atom = "http://www.w3.org/2005/Atom";
inline constexpr std::string_view rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view rss10 = "http://purl.org/rss/1.0/";
inline constexpr std::string_view rss090 = "http://my.netscape.com/rdf/simple/0.9/";
inline constexpr std::string_view content = "http://purl.org/rss/1.0/modules/content/";
inline constexpr std::string_view dc = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view xhtml = "http://www.w3.org/1999/xhtml";
inline constexpr std::string_view xml = "http://www.w3.org/XML/1998/namespace";
}  // namespace ns

std::string_view name(const xmlNode* n);  // local name
std::string_view ns_of(const xmlNode* n);  // namespace URI, "" for none
// An element with this local name in this namespace ("" for none).
bool is(const xmlNode* n, std::string_view uri, std::string_view local);
// The attribute's value; `uri` "" for an unqualified attribute.
std::optional<std::string> attr(const xmlNode* n, std::string_view local, std::string_view uri = {});

// The element children of a node, in document order. The loop body may release the
// element it is given (the iterator has already found the next one).
class Elements {
 public:
  explicit Elements(const xmlNode* parent) : first_(next(parent ? parent->children : nullptr)) {}
  class iterator {
   public:
    explicit iterator(const xmlNode* n) : n_(n), next_(n ? next(n->next) : nullptr) {}
    const xmlNode* operator*() const { return n_; }
    iterator& operator++() {
      n_ = next_;
      next_ = n_ ? next(n_->next) : nullptr;
      return *this;
    }
    bool operator!=(const iterator& o) const { return n_ != o.n_; }

   private:
    const xmlNode* n_;
    const xmlNode* next_;
  };
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  static const xmlNode* next(const xmlNode* n) {
    while (n && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
  }
  const xmlNode* first_;
};

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// A loaded document and the entity budget of reading it.
class Tree {
 public:
  // Fails when libxml2 recovers no root element at all.
  static Result<Tree, ParseError> load(std::string_view bytes);

  const xmlNode* root() const { return xmlDocGetRootElement(doc_.get()); }

  // The text of a node: its text and CDATA, that of its descendants, and its entities.
  std::string text(const xmlNode* n);
  // A node that holds HTML: its text as written (HTML source), child elements serialised
  // as tags (feeds that put markup unescaped inside an element).
  std::string html(const xmlNode* n);
  // A node that holds XHTML (Atom's type="xhtml"): its children serialised as HTML.
  std::string xhtml(const xmlNode* n);

  // Frees an element and everything in it once it has been read, so that the tree and
  // what is taken from it are not both held in full.
  void release(const xmlNode* n);

 private:
  explicit Tree(xmlDoc* d, std::size_t budget) : doc_(d), budget_(budget) {}
  enum class Mode { Text, Html, Xhtml };
  void append(const xmlNode* first, Mode mode, std::string& out, int depth);
  void append_entity(const xmlNode* ref, Mode mode, std::string& out, int depth);

  std::unique_ptr<xmlDoc, DocFree> doc_;
  std::size_t budget_;  // bytes that expanding entities may still add
};

}  // namespace core::parse::xml
