// Which reader a document needs, and the ids its entries lack.
#include "core/parse/formats.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

using Reader = Document (*)(xml::Tree&, const url::Url&);

Result<Reader, ParseError> reader_for(const xml::Node* root) {
  std::string_view local = xml::name(root), uri = xml::ns_of(root);
  if (local == "rss") return read_rss;
  if (local == "RDF" && uri == xml::ns::rdf) return read_rdf;
  if (local == "feed" && (uri == xml::ns::atom || uri.empty())) return read_atom;
  return unexpected(ParseError{"expected RSS, Atom or JSON Feed, found <" + std::string(local) + ">"});
}

Result<Document, ParseError> read_xml(std::string_view bytes, const url::Url& base) {
  auto tree = xml::Tree::load(bytes);
  if (tree) {
    auto reader = reader_for(tree->root());
    if (!reader) return unexpected(std::move(reader).error());
    if (!tree->slipped()) {
      Document doc = (*reader)(*tree, base);
      if (!tree->slipped()) return doc;
    }
  }
  // Not well-formed: read again, mended as a tolerant reader reads it, so that the slip
  // damages nothing around it. Well-formed documents never pay for this.
  auto mended = xml::Tree::load_mended(bytes);
  if (!mended) return unexpected(tree ? std::move(mended).error() : std::move(tree).error());
  auto reader = reader_for(mended->root());
  if (!reader) return unexpected(std::move(reader).error());
  return (*reader)(*mended, base);
}

}  // namespace

Result<Document, ParseError> read(std::string_view bytes, const url::Url& base) {
  std::string_view rest = bytes;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest = text::trim(rest);
  auto doc = !rest.empty() && rest.front() == '{' ? read_json(rest, base) : read_xml(bytes, base);
  if (!doc) return doc;
  for (Entry& e : doc->entries)
    if (e.id.empty()) e.id = stable_id(e.links, e.title, base.href());
  return doc;
}

}  // namespace core::parse
