// Which reader a document needs, and the ids its entries lack.
#include "core/parse/formats.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

Result<Document, ParseError> read_xml(std::string_view bytes, const url::Url& base) {
  auto tree = xml::Tree::load(bytes);
  if (!tree) return unexpected(std::move(tree).error());
  const xml::Node* root = tree->root();
  std::string_view local = xml::name(root), uri = xml::ns_of(root);
  if (local == "rss") return read_rss(*tree, base);
  if (local == "RDF" && uri == xml::ns::rdf) return read_rdf(*tree, base);
  if (local == "feed" && (uri == xml::ns::atom || uri.empty())) return read_atom(*tree, base);
  return unexpected(ParseError{"expected RSS, Atom or JSON Feed, found <" + std::string(local) + ">"});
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
