#pragma once
// The XML side of reading feeds: loading a document safely, and what the RSS, RSS 1.0 and
// Atom readers need of its elements.
//
// Loading never touches the network or the file system: no DTD is loaded, no external entity
// is read, libxml2's default limits stay on. Entities declared inside the document are
// expanded only within a budget, so an entity bomb that slips past the parser's own checks
// still costs a bounded amount of memory.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/parse.h"
#include "core/result.h"
#include "core/url.h"

namespace core::parse::xml {

namespace ns {
inline constexpr std::string_view atom = "http://www.w3.org/2005/Atom";
inline constexpr std::string_view rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view rss10 = "http://purl.org/rss/1.0/";
inline constexpr std::string_view rss090 = "http://my.netscape.com/rdf/simple/0.9/";
inline constexpr std::string_view content = "http://purl.org/rss/1.0/modules/content/";
inline constexpr std::string_view dc = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view dcterms = "http://purl.org/dc/terms/";
inline constexpr std::string_view xhtml = "http://www.w3.org/1999/xhtml";
inline constexpr std::string_view xml = "http://www.w3.org/XML/1998/namespace";
}  // namespace ns

// An element of a document read by `Tree`: what the readers look at, without libxml2's
// own tree, which would cost a node for every run of text.
struct Node;

std::string_view name(const Node* n);   // local name
std::string_view ns_of(const Node* n);  // namespace URI, "" for none
// An element with this local name in this namespace ("" for none).
bool is(const Node* n, std::string_view uri, std::string_view local);
// The attribute's value; `uri` "" for an unqualified attribute.
std::optional<std::string> attr(const Node* n, std::string_view local, std::string_view uri = {});

// The base address in scope at `n`: the xml:base of `n` and its ancestors, each resolved
// against the one outside it and the outermost against `outer`; nothing without one.
std::optional<url::Url> base_in_scope(const Node* n, const url::Url& outer);

// A document read on demand, and the entity budget of reading it. libxml2 reads it a chunk
// at a time, as far as the readers have asked for, into elements of our own; an element
// they are done with is released, so that a long feed is never held as a whole tree.
class Tree {
 public:
  // Fails when libxml2 recovers no root element at all. Reading stops at the first
  // well-formedness error (`slipped`): libxml2's recovery from it damages what follows.
  static Result<Tree, ParseError> load(std::string_view bytes);
  // The document `mend`ed first, read to its end whatever libxml2 still finds in it.
  static Result<Tree, ParseError> load_mended(std::string_view bytes);

  // Whether reading stopped at an error; what was read before it is all there is.
  bool slipped() const;

  const Node* root() const { return root_; }

  // The element children of a node, in document order, read on as the loop goes. An
  // element is given once its start tag is read; what reads inside it reads on as needed.
  // The loop body may release the element it is given.
  class Elements {
   public:
    class iterator {
     public:
      iterator(Tree* t, const Node* parent, const Node* n) : t_(t), parent_(parent), n_(n) {}
      const Node* operator*() const { return n_; }
      iterator& operator++() {
        n_ = t_->next_element(parent_, n_);
        return *this;
      }
      bool operator!=(const iterator& o) const { return n_ != o.n_; }

     private:
      Tree* t_;
      const Node* parent_;
      const Node* n_;
    };
    iterator begin() const {
      return iterator(t_, parent_, parent_ ? t_->next_element(parent_, nullptr) : nullptr);
    }
    iterator end() const { return iterator(t_, parent_, nullptr); }

   private:
    friend class Tree;
    Elements(Tree* t, const Node* parent) : t_(t), parent_(parent) {}
    Tree* t_;
    const Node* parent_;
  };
  Elements elements(const Node* parent) { return Elements(this, parent); }

  // The text of a node: its text and CDATA, that of its descendants, and its entities.
  std::string text(const Node* n);
  // A node that holds HTML: its text as written (HTML source), child elements serialised
  // as tags (feeds that put markup unescaped inside an element).
  std::string html(const Node* n);
  // A node that holds XHTML (Atom's type="xhtml"): its children serialised as HTML.
  std::string xhtml(const Node* n);

  // Frees everything in an element once it has been read, so that the tree and what is
  // taken from it are not both held in full.
  void release(const Node* n);

 private:
  struct Parser;
  explicit Tree(Parser* p) : p_(p) {}
  static Result<Tree, ParseError> load(std::string_view bytes, bool mended);
  // Reads on until `n` is complete (its end tag read), or the document ends.
  void finish(const Node* n);
  // The first element child of `parent` after `after` (nullptr: the first), reading on
  // until one starts or `parent` ends.
  const Node* next_element(const Node* parent, const Node* after);
  bool open(const Node* n) const;
  bool read_chunk();

  enum class Mode { Text, Html, Xhtml };
  void append(const Node& n, Mode mode, std::string& out);
  // What libxml2 built for the entities declared in the document.
  void append(const xmlNode* first, Mode mode, std::string& out, int depth);
  // A reference: to a declared entity, else to an HTML named character (0: none).
  void append_entity(const xmlEntity* ent, std::uint32_t named, Mode mode, std::string& out, int depth);

  struct ParserFree {
    void operator()(Parser* p) const;
  };
  std::unique_ptr<Parser, ParserFree> p_;
  const Node* root_ = nullptr;
};

}  // namespace core::parse::xml
