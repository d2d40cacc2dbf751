#include "core/parse/xml.h"

#include <libxml/HTMLparser.h>
#include <libxml/entities.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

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

void escape_into(std::string& out, std::string_view s, bool attribute) {
  // Copies the runs between special characters whole; a plain loop, since find_first_of
  // costs a call per byte.
  const char quote_or_gt = attribute ? '"' : '>';
  std::size_t run = 0;
  for (std::size_t j = 0; j < s.size(); ++j) {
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
  out.append(s, run, s.size() - run);
}

// Entity nesting deeper than this is not expanded; real feeds never come close.
constexpr int kMaxEntityDepth = 8;

}  // namespace

std::string_view name(const xmlNode* n) { return sv(n->name); }

std::string_view ns_of(const xmlNode* n) { return n->ns ? sv(n->ns->href) : std::string_view(); }

bool is(const xmlNode* n, std::string_view uri, std::string_view local) {
  return n && n->type == XML_ELEMENT_NODE && name(n) == local && ns_of(n) == uri;
}

std::optional<std::string> attr(const xmlNode* n, std::string_view local, std::string_view uri) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (sv(a->name) != local) continue;
    if ((a->ns ? sv(a->ns->href) : std::string_view()) != uri) continue;
    std::string value;
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE) value += sv(c->content);
    return value;
  }
  return std::nullopt;
}

// What the readers have not yet asked for: the push parser, and the bytes it has still to read.
struct Tree::Parser {
  xmlParserCtxt* ctxt = nullptr;
  std::optional<std::string> prepared;  // the document made fit for libxml2, if it needed that
  std::string_view input;               // what libxml2 reads, a chunk at a time
  std::size_t pos = 0;
  bool done = false;
  std::size_t budget = 0;  // bytes that expanding entities may still add
};

void Tree::ParserFree::operator()(Parser* p) const {
  if (p->ctxt) {
    if (p->ctxt->myDoc) xmlFreeDoc(p->ctxt->myDoc);
    p->ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(p->ctxt);
  }
  delete p;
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

}  // namespace

Result<Tree, ParseError> Tree::load(std::string_view bytes) {
  // libxml2 wants its global tables set up once before threads use it.
  static std::once_flag init;
  std::call_once(init, xmlInitParser);

  if (text::trim(bytes).empty()) return unexpected(ParseError{"empty document"});
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return unexpected(ParseError{"document too large"});

  Tree tree(new Parser);
  Parser& p = *tree.p_;
  p.prepared = prepare(bytes);
  p.input = p.prepared ? std::string_view(*p.prepared) : bytes;
  if (p.input.size() > static_cast<std::size_t>(INT_MAX)) return unexpected(ParseError{"document too large"});
  // Entities may add at most about as much text as the document itself holds.
  p.budget = bytes.size() + 65536;
  p.ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
  if (!p.ctxt) return unexpected(ParseError{"out of memory"});
  xmlCtxtUseOptions(p.ctxt, kOptions);
  while (!(tree.root_ = p.ctxt->myDoc ? xmlDocGetRootElement(p.ctxt->myDoc) : nullptr)) {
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
  if (last) {
    // libxml2 keeps its own copy of what it is given; the prepared bytes are not needed on.
    p.done = true;
    p.prepared.reset();
    p.input = {};
    p.pos = 0;
  }
  return true;
}

bool Tree::open(const xmlNode* n) const {
  if (p_->done) return false;
  int depth = 0;
  for (const xmlNode* a = n->parent; a && a->type == XML_ELEMENT_NODE; a = a->parent) ++depth;
  return p_->ctxt->nodeNr > depth && p_->ctxt->nodeTab[depth] == n;
}

void Tree::finish(const xmlNode* n) {
  while (open(n) && read_chunk()) {
  }
}

const xmlNode* Tree::next_element(const xmlNode* parent, const xmlNode* after) {
  while (true) {
    const xmlNode* c = after ? after->next : parent->children;
    while (c && c->type != XML_ELEMENT_NODE) c = c->next;
    if (c || !open(parent) || !read_chunk()) return c;
  }
}

std::string Tree::text(const xmlNode* n) {
  std::string out;
  if (!n) return out;
  finish(n);
  append(n->children, Mode::Text, out, 0);
  return out;
}

std::string Tree::html(const xmlNode* n) {
  std::string out;
  if (!n) return out;
  finish(n);
  append(n->children, Mode::Html, out, 0);
  return out;
}

std::string Tree::xhtml(const xmlNode* n) {
  std::string out;
  if (!n) return out;
  finish(n);
  // Atom wraps XHTML content in one div that is not part of the content.
  const xmlNode* only = nullptr;
  int elements = 0;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      only = c;
      ++elements;
    } else if (c->type == XML_TEXT_NODE && !text::trim(sv(c->content)).empty()) {
      elements = 2;
    }
  }
  if (elements == 1 && name(only) == "div") n = only;
  append(n->children, Mode::Xhtml, out, 0);
  return out;
}

void Tree::release(const xmlNode* n) {
  finish(n);
  // The tree is this object's own; the const in the readers' view is for reading. The
  // element itself stays, emptied, so that the parser's view of its parent and a loop
  // that is past it still hold.
  auto* node = const_cast<xmlNode*>(n);
  xmlFreeNodeList(node->children);
  node->children = node->last = nullptr;
  xmlFreePropList(node->properties);
  node->properties = nullptr;
}

void Tree::append(const xmlNode* first, Mode mode, std::string& out, int depth) {
  for (const xmlNode* c = first; c; c = c->next) {
    switch (c->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE: {
        std::string_view s = sv(c->content);
        if (depth > 0) {
          if (s.size() > p_->budget) {
            p_->budget = 0;
            return;
          }
          p_->budget -= s.size();
        }
        if (mode == Mode::Xhtml) escape_into(out, s, false);
        else out += s;
        break;
      }
      case XML_ENTITY_REF_NODE:
        append_entity(c, mode, out, depth);
        break;
      case XML_ELEMENT_NODE:
        if (mode == Mode::Text) {
          append(c->children, mode, out, depth);
          break;
        }
        out += '<';
        out += name(c);
        for (const xmlAttr* a = c->properties; a; a = a->next) {
          if (a->ns) continue;
          out += ' ';
          out += sv(a->name);
          out += "=\"";
          for (const xmlNode* v = a->children; v; v = v->next)
            if (v->type == XML_TEXT_NODE) escape_into(out, sv(v->content), true);
          out += '"';
        }
        out += '>';
        if (!is_void(name(c)) || c->children) {
          append(c->children, mode, out, depth);
          if (!is_void(name(c))) {
            out += "</";
            out += name(c);
            out += '>';
          }
        }
        break;
      default:
        break;
    }
  }
}

void Tree::append_entity(const xmlNode* ref, Mode mode, std::string& out, int depth) {
  // A reference node's children field points at the entity's declaration, if any.
  const auto* ent = reinterpret_cast<const xmlEntity*>(ref->children);
  if (!ent) {
    // Undeclared: feeds use HTML's named characters (&nbsp;, &eacute;) as if declared.
    if (const htmlEntityDesc* e = htmlEntityLookup(ref->name)) {
      std::string ch;
      text::append_utf8(ch, e->value);
      if (mode == Mode::Xhtml) escape_into(out, ch, false);
      else out += ch;
    }
    return;
  }
  // External entities are never read; internal ones expand within the budget.
  if (ent->etype != XML_INTERNAL_GENERAL_ENTITY || depth >= kMaxEntityDepth || p_->budget == 0) return;
  append(ent->children, mode, out, depth + 1);
}

}  // namespace core::parse::xml
