#include "core/parse/xml.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "core/parse/mend.h"
#include "core/parse/prepare.h"
#include "core/parse/text.h"

namespace core::parse::xml {

namespace {

std::string_view sv(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

bool is_void(std::string_view n) {
  static constexpr std::array<std::string_view, 14> kVoid{"area", "base", "br",   "col",   "embed",
                                                          "hr",   "img",  "input", "link", "meta",
                                                          "param", "source", "track", "wbr"};
  for (std::string_view v : kVoid)
    if (n == v) return true;
  return false;
}

// Whether any byte of `w` is `c`.
bool has_byte(std::uint64_t w, char c) {
  const std::uint64_t x = w ^ (0x0101010101010101ull * static_cast<unsigned char>(c));
  return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

void escape_into(std::string& out, std::string_view s, bool attribute) {
  // Copies the runs between special characters whole; words of eight bytes without one
  // are skipped at once, since find_first_of costs a call per byte.
  const char quote_or_gt = attribute ? '"' : '>';
  std::size_t run = 0;
  std::size_t j = 0;
  while (j < s.size()) {
    if (j + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + j, 8);
      if (!has_byte(w, '&') && !has_byte(w, '<') && !has_byte(w, quote_or_gt)) {
        j += 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(j + 8, s.size()); j < end; ++j) {
      const char c = s[j];
      if (c != '&' && c != '<' && c != quote_or_gt) continue;
      out.append(s, run, j - run);
      run = j + 1;
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += "&quot;"; break;
      }
    }
  }
  out.append(s, run, s.size() - run);
}

// Entity nesting deeper than this is not expanded; real feeds never come close.
constexpr int kMaxEntityDepth = 8;

// Undeclared entities: feeds use HTML's named characters (&nbsp;, &eacute;) as if declared.
std::uint32_t named_character(const xmlChar* name) {
  const htmlEntityDesc* e = htmlEntityLookup(name);
  return e ? e->value : 0;
}

}  // namespace

// An attribute as the readers ask for it: its value is what its text was in libxml2's tree.
struct Attr {
  std::string_view local, uri;
  std::string value;
};

// A child of an element other than its text, and where in the text it stands: an element,
// or a reference to an entity.
struct Inline {
  std::size_t at;  // offset in the parent's text
  Node* element;
  const xmlEntity* entity;  // a declared entity,
  std::uint32_t named;      // else the HTML named character of that name, 0 for none
};

// libxml2's stack of open elements holds these, cast, where its own tree builder would put
// its nodes: the parser itself pops that stack when it recovers from some errors, and the
// tree takes the same shape as libxml2's would. Nothing reads them through the cast.
struct Node {
  std::string_view local, uri;  // strings of the parser's dictionary
  Node* parent = nullptr;
  std::size_t index = 0;  // in the parent's inlines
  std::size_t depth = 0;  // element ancestors; where on the stack it is while open
  std::vector<std::pair<const xmlChar*, const xmlChar*>> namespaces;  // declared here: prefix, URI
  std::vector<Attr> attrs;
  std::string text;  // all its character data, in one
  std::vector<Inline> inlines;
};

std::string_view name(const Node* n) { return n->local; }

std::string_view ns_of(const Node* n) { return n->uri; }

bool is(const Node* n, std::string_view uri, std::string_view local) {
  return n && n->local == local && n->uri == uri;
}

std::optional<std::string> attr(const Node* n, std::string_view local, std::string_view uri) {
  for (const Attr& a : n->attrs)
    if (a.local == local && a.uri == uri) return a.value;
  return std::nullopt;
}

std::optional<url::Url> base_in_scope(const Node* n, const url::Url& outer) {
  std::vector<std::string_view> bases;  // innermost first
  for (; n; n = n->parent)
    for (const Attr& a : n->attrs)
      if (a.local == "base" && a.uri == ns::xml) bases.push_back(a.value);
  if (bases.empty()) return std::nullopt;
  url::Url base = outer;
  for (auto b = bases.rbegin(); b != bases.rend(); ++b)
    if (auto u = url::Url::parse(text::trim(*b), &base)) base = std::move(*u);
  return base;
}

// What the readers have not yet asked for: the push parser, the bytes it has still to read,
// and the elements it has read.
struct Tree::Parser {
  xmlParserCtxt* ctxt = nullptr;
  std::optional<std::string> prepared;  // the document made fit for libxml2, if it needed that
  std::string_view input;               // what libxml2 reads, a chunk at a time
  std::size_t pos = 0;
  bool done = false;
  bool stop_at_slip = true;  // false for a mended document: what is left of it is read
  bool slipped = false;
  std::size_t budget = 0;  // bytes that expanding entities may still add

  std::deque<Node> nodes;    // every element, read or released
  std::vector<Node*> spare;  // released ones, for reuse
  Node* root = nullptr;

  Node* new_node();
  void clear(Node& n);

  // libxml2's SAX callbacks. Within an entity's replacement text libxml2 calls them with a
  // context of its own; that content goes to libxml2's own tree builder, as it is read once
  // per entity and kept with the entity's declaration.
  static xmlSAXHandler handlers();
  static Parser* of(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* p = static_cast<Parser*>(ctxt->_private);
    return p && p->ctxt == ctxt ? p : nullptr;
  }
  // The element that content read now goes to, if any.
  Node* current() const { return reinterpret_cast<Node*>(ctxt->node); }
  static void start_element(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                            int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                            const xmlChar** attributes);
  static void end_element(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri);
  static void characters(void* ctx, const xmlChar* s, int len);
  static void reference(void* ctx, const xmlChar* name);
  static void comment(void* ctx, const xmlChar* value);
  static void instruction(void* ctx, const xmlChar* target, const xmlChar* data);
};

void Tree::ParserFree::operator()(Parser* p) const {
  if (p->ctxt) {
    if (p->ctxt->myDoc) xmlFreeDoc(p->ctxt->myDoc);
    p->ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(p->ctxt);
  }
  delete p;
}

Node* Tree::Parser::new_node() {
  if (spare.empty()) return &nodes.emplace_back();
  Node* n = spare.back();
  spare.pop_back();
  return n;
}

void Tree::Parser::clear(Node& n) {
  for (const Inline& i : n.inlines)
    if (i.element) {
      clear(*i.element);
      spare.push_back(i.element);
    }
  // Swapped with empties, not cleared, so that the memory goes.
  std::vector<Inline>().swap(n.inlines);
  std::vector<Attr>().swap(n.attrs);
  n.namespaces = {};
  std::string().swap(n.text);
}

namespace {

bool is_xml_prefix(const xmlChar* prefix) { return prefix && sv(prefix) == "xml"; }

// The namespace of a prefix as libxml2's tree has it: the nearest declaration on `from` and
// its ancestors. Where the parser recovers from a broken tag its own view can differ.
const xmlChar* declared(const Node* from, const xmlChar* prefix) {
  if (is_xml_prefix(prefix)) return XML_XML_NAMESPACE;
  for (const Node* n = from; n; n = n->parent)
    for (const auto& [pre, uri] : n->namespaces)
      if (uri && (prefix ? pre && xmlStrEqual(pre, prefix) : !pre)) return uri;
  return nullptr;
}

// A name whose prefix is declared nowhere keeps it, and has no namespace, as in libxml2's tree.
std::string_view qualified(xmlParserCtxt* ctxt, const xmlChar* local, const xmlChar* prefix,
                           const xmlChar* uri) {
  if (prefix && !uri)
    if (const xmlChar* q = xmlDictQLookup(ctxt->dict, prefix, local)) return sv(q);
  return sv(local);
}

// An attribute's value as libxml2's tree has it. One that held references comes as a copy
// that ends in a 0 and keeps them as written; libxml2 makes text and reference nodes of it,
// and the references are no part of the value.
std::string attribute_value(xmlParserCtxt* ctxt, const xmlChar* value, const xmlChar* end) {
  if (*end != 0) return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(end - value));
  std::string out;
  xmlNode* list = xmlStringLenGetNodeList(ctxt->myDoc, value, static_cast<int>(end - value));
  for (const xmlNode* c = list; c; c = c->next)
    if (c->type == XML_TEXT_NODE) out += sv(c->content);
  xmlFreeNodeList(list);
  return out;
}

}  // namespace

void Tree::Parser::start_element(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                                 int nb_namespaces, const xmlChar** namespaces, int nb_attributes,
                                 int nb_defaulted, const xmlChar** attributes) {
  Parser* p = of(ctx);
  if (!p)
    return xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                                 attributes);
  // An element that starts when none is open (the parser recovering from a broken tag)
  // goes beside the root, as in libxml2's tree: out of the readers' sight.
  Node* parent = p->current();
  const bool top = !parent && !p->root;
  Node* n = p->new_node();
  n->parent = parent;
  n->local = qualified(p->ctxt, local, prefix, uri);
  const xmlChar* ns = nullptr;
  bool own = false;
  for (int i = 0; i < nb_namespaces; ++i) {
    const xmlChar* pre = namespaces[2 * i];
    if (is_xml_prefix(pre)) continue;
    n->namespaces.emplace_back(pre, namespaces[2 * i + 1]);
    if (uri && pre == prefix) {
      ns = namespaces[2 * i + 1];
      own = true;
    }
  }
  if (uri && !own) ns = declared(parent, prefix);
  n->uri = sv(ns);
  // Attributes defaulted by the document's DTD are left out, as libxml2's tree leaves them.
  if (!(p->ctxt->loadsubset & XML_COMPLETE_ATTRS)) nb_attributes -= nb_defaulted;
  n->attrs.reserve(static_cast<std::size_t>(nb_attributes));
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + 5 * i;  // local, prefix, URI, value, end of value
    n->attrs.push_back(Attr{qualified(p->ctxt, a[0], a[1], a[2]), sv(a[1] && a[2] ? declared(n, a[1]) : nullptr),
                            attribute_value(p->ctxt, a[3], a[4])});
  }
  // Too deep: libxml2 stops reading there.
  if (nodePush(p->ctxt, reinterpret_cast<xmlNode*>(n)) < 0) {
    p->clear(*n);
    p->spare.push_back(n);
    return;
  }
  n->depth = parent ? parent->depth + 1 : 0;
  if (parent) {
    n->index = parent->inlines.size();
    parent->inlines.push_back(Inline{parent->text.size(), n, nullptr, 0});
  } else if (top) {
    p->root = n;
  }
}

void Tree::Parser::end_element(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
  Parser* p = of(ctx);
  if (!p) return xmlSAX2EndElementNs(ctx, local, prefix, uri);
  nodePop(p->ctxt);
}

void Tree::Parser::characters(void* ctx, const xmlChar* s, int len) {
  Parser* p = of(ctx);
  if (!p) return xmlSAX2Characters(ctx, s, len);
  if (Node* n = p->current()) n->text.append(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
}

void Tree::Parser::reference(void* ctx, const xmlChar* name) {
  Parser* p = of(ctx);
  if (!p) return xmlSAX2Reference(ctx, name);
  Node* n = p->current();
  if (!n) return;
  const xmlEntity* ent = xmlGetDocEntity(p->ctxt->myDoc, name);
  n->inlines.push_back(Inline{n->text.size(), nullptr, ent, ent ? 0 : named_character(name)});
}

// Comments and processing instructions are no part of what the readers take.
void Tree::Parser::comment(void* ctx, const xmlChar* value) {
  if (!of(ctx)) xmlSAX2Comment(ctx, value);
}

void Tree::Parser::instruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  if (!of(ctx)) xmlSAX2ProcessingInstruction(ctx, target, data);
}

// libxml2's own for the document and its DTD (where the entities are declared), ours for
// the content.
xmlSAXHandler Tree::Parser::handlers() {
  xmlSAXHandler h{};
  xmlSAXVersion(&h, 2);
  h.startElementNs = start_element;
  h.endElementNs = end_element;
  h.characters = characters;
  h.ignorableWhitespace = characters;
  h.cdataBlock = characters;
  h.reference = reference;
  h.comment = comment;
  h.processingInstruction = instruction;
  return h;
}

namespace {

// No NOENT, DTDLOAD, DTDVALID or HUGE: entities stay references, nothing outside the
// bytes is read, and the parser's size and depth limits hold. The bytes are UTF-8 by then,
// whatever the declaration says. (Naming "UTF-8" as the encoding instead would make libxml2
// run the whole input through a converter into a second copy.)
constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                         XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_IGNORE_ENC;

// Large enough that libxml2's per-chunk work does not show, small enough that the tree
// ahead of the readers stays small.
constexpr std::size_t kChunk = 64 * 1024;

// Why a document has no root element, as libxml2 says it when reading it whole.
ParseError no_root(std::string_view input) {
  std::string detail = "not well-formed XML";
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!ctxt) return ParseError{"out of memory"};
  if (xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), input.data(), static_cast<int>(input.size()), nullptr,
                                      nullptr, kOptions))
    xmlFreeDoc(doc);
  if (const xmlError* e = xmlCtxtGetLastError(ctxt.get()); e && e->message) {
    detail = "XML: " + std::string(text::trim(e->message));
    if (e->line > 0) detail += " (line " + std::to_string(e->line) + ")";
  }
  return ParseError{std::move(detail)};
}

void append_text(std::string& out, std::string_view s, bool escape) {
  if (escape) escape_into(out, s, false);
  else out += s;
}

void attribute(std::string& out, std::string_view name) {
  out += ' ';
  out += name;
  out += "=\"";
}

void end_tag(std::string& out, std::string_view name) {
  if (is_void(name)) return;
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

Result<Tree, ParseError> Tree::load(std::string_view bytes) { return load(bytes, false); }

Result<Tree, ParseError> Tree::load_mended(std::string_view bytes) { return load(bytes, true); }

bool Tree::slipped() const { return p_->slipped; }

Result<Tree, ParseError> Tree::load(std::string_view bytes, bool mended) {
  // libxml2 wants its global tables set up once before threads use it.
  static std::once_flag init;
  std::call_once(init, xmlInitParser);

  if (text::trim(bytes).empty()) return unexpected(ParseError{"empty document"});
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return unexpected(ParseError{"document too large"});

  Tree tree(new Parser);
  Parser& p = *tree.p_;
  p.prepared = prepare(bytes);
  if (mended) {
    p.prepared = mend(p.prepared ? std::string_view(*p.prepared) : bytes);
    p.stop_at_slip = false;
  }
  p.input = p.prepared ? std::string_view(*p.prepared) : bytes;
  if (p.input.size() > static_cast<std::size_t>(INT_MAX)) return unexpected(ParseError{"document too large"});
  // Entities may add at most about as much text as the document itself holds.
  p.budget = bytes.size() + 65536;
  xmlSAXHandler sax = Parser::handlers();
  p.ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!p.ctxt) return unexpected(ParseError{"out of memory"});
  p.ctxt->_private = &p;
  xmlCtxtUseOptions(p.ctxt, kOptions);
  while (!(tree.root_ = p.root)) {
    if (!tree.read_chunk()) {
      // The prepared bytes are gone once the parser has read them all.
      const std::optional<std::string> again = prepare(bytes);
      return unexpected(no_root(again ? std::string_view(*again) : bytes));
    }
  }
  return tree;
}

bool Tree::read_chunk() {
  Parser& p = *p_;
  if (p.done) return false;
  // A parser that has given up reads nothing more; it is only told the document ended.
  const std::size_t n = p.ctxt->instate == XML_PARSER_EOF ? 0 : std::min(kChunk, p.input.size() - p.pos);
  const bool last = p.pos + n == p.input.size() || n == 0;
  xmlParseChunk(p.ctxt, p.input.data() + p.pos, static_cast<int>(n), last ? 1 : 0);
  p.pos += n;
  p.slipped = p.slipped || (p.stop_at_slip && !p.ctxt->wellFormed);
  if (last || p.slipped) {
    // libxml2 keeps its own copy of what it is given; the prepared bytes are not needed on.
    p.done = true;
    p.prepared.reset();
    p.input = {};
    p.pos = 0;
  }
  return true;
}

bool Tree::open(const Node* n) const {
  const xmlParserCtxt* c = p_->ctxt;
  return !p_->done && static_cast<std::size_t>(c->nodeNr) > n->depth &&
         c->nodeTab[n->depth] == reinterpret_cast<const xmlNode*>(n);
}

void Tree::finish(const Node* n) {
  while (open(n) && read_chunk()) {
  }
}

const Node* Tree::next_element(const Node* parent, const Node* after) {
  std::size_t i = after ? after->index + 1 : 0;
  while (true) {
    for (; i < parent->inlines.size(); ++i)
      if (const Node* c = parent->inlines[i].element) return c;
    if (!open(parent) || !read_chunk()) return nullptr;
  }
}

std::string Tree::text(const Node* n) {
  std::string out;
  if (!n) return out;
  finish(n);
  append(*n, Mode::Text, out);
  return out;
}

std::string Tree::html(const Node* n) {
  std::string out;
  if (!n) return out;
  finish(n);
  append(*n, Mode::Html, out);
  return out;
}

std::string Tree::xhtml(const Node* n) {
  std::string out;
  if (!n) return out;
  finish(n);
  // Atom wraps XHTML content in one div that is not part of the content.
  const Node* only = nullptr;
  int elements = 0;
  for (const Inline& i : n->inlines)
    if (i.element) {
      only = i.element;
      ++elements;
    }
  if (!text::trim(n->text).empty()) elements = 2;
  if (elements == 1 && name(only) == "div") n = only;
  append(*n, Mode::Xhtml, out);
  return out;
}

void Tree::release(const Node* n) {
  finish(n);
  // The tree is this object's own; the const in the readers' view is for reading. The
  // element itself stays, emptied, so that a loop that is past it still holds.
  p_->clear(*const_cast<Node*>(n));
}

void Tree::append(const Node& n, Mode mode, std::string& out) {
  const std::string_view text = n.text;
  const bool escape = mode == Mode::Xhtml;
  std::size_t done = 0;  // bytes of text appended
  for (const Inline& i : n.inlines) {
    append_text(out, text.substr(done, i.at - done), escape);
    done = i.at;
    const Node* c = i.element;
    if (!c) {
      append_entity(i.entity, i.named, mode, out, 0);
    } else if (mode == Mode::Text) {
      append(*c, mode, out);
    } else {
      out += '<';
      out += c->local;
      for (const Attr& a : c->attrs) {
        if (!a.uri.empty()) continue;
        attribute(out, a.local);
        escape_into(out, a.value, true);
        out += '"';
      }
      out += '>';
      append(*c, mode, out);
      end_tag(out, c->local);
    }
  }
  append_text(out, text.substr(done), escape);
}

void Tree::append(const xmlNode* first, Mode mode, std::string& out, int depth) {
  for (const xmlNode* c = first; c; c = c->next) {
    switch (c->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE: {
        std::string_view s = sv(c->content);
        if (s.size() > p_->budget) {
          p_->budget = 0;
          return;
        }
        p_->budget -= s.size();
        append_text(out, s, mode == Mode::Xhtml);
        break;
      }
      case XML_ENTITY_REF_NODE: {
        // A reference node's children field points at the entity's declaration, if any.
        const auto* ent = reinterpret_cast<const xmlEntity*>(c->children);
        append_entity(ent, ent ? 0 : named_character(c->name), mode, out, depth);
        break;
      }
      case XML_ELEMENT_NODE:
        if (mode == Mode::Text) {
          append(c->children, mode, out, depth);
          break;
        }
        out += '<';
        out += sv(c->name);
        for (const xmlAttr* a = c->properties; a; a = a->next) {
          if (a->ns) continue;
          attribute(out, sv(a->name));
          for (const xmlNode* v = a->children; v; v = v->next)
            if (v->type == XML_TEXT_NODE) escape_into(out, sv(v->content), true);
          out += '"';
        }
        out += '>';
        append(c->children, mode, out, depth);
        end_tag(out, sv(c->name));
        break;
      default:
        break;
    }
  }
}

void Tree::append_entity(const xmlEntity* ent, std::uint32_t named, Mode mode, std::string& out, int depth) {
  if (!ent) {
    if (named) {
      std::string ch;
      text::append_utf8(ch, named);
      append_text(out, ch, mode == Mode::Xhtml);
    }
    return;
  }
  // External entities are never read; internal ones expand within the budget.
  if (ent->etype != XML_INTERNAL_GENERAL_ENTITY || depth >= kMaxEntityDepth || p_->budget == 0) return;
  append(ent->children, mode, out, depth + 1);
}

}  // namespace core::parse::xml
